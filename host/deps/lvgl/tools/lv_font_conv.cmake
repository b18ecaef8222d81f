# host_lvgl_add_font(<target> <symbol> <font file> <ranges> [options...]):
# generates the font's C source with lv_font_conv at build time and adds it
# to <target>. Options are passed on (--size, --line-height, --base-line,
# --fallback). Modules configured before host/ include this file.
include_guard(GLOBAL)
function(host_lvgl_add_font target symbol font ranges)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.c")
  add_custom_command(OUTPUT "${out}"
    COMMAND lv_font_conv "${font}" ${symbol} "${out}" "${ranges}" ${ARGN}
    DEPENDS lv_font_conv "${font}"
    COMMENT "Converting font ${symbol}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
