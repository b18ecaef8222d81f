# host_lvgl_convert_image(<target> <png> <bin> <RGB888|ARGB8888|L8|A8|I1> [--color RRGGBB]):
# converts a PNG into an LVGL ".bin" image at build time, as part of <target>
# (any target; the image is made before it). Modules configured before host/
# include this file.
include_guard(GLOBAL)
function(host_lvgl_convert_image target png bin cf)
  add_custom_command(OUTPUT "${bin}"
    COMMAND lv_image_conv "${png}" "${bin}" ${cf} ${ARGN}
    DEPENDS lv_image_conv "${png}"
    COMMENT "Converting image ${png}")
  string(MAKE_C_IDENTIFIER "${bin}" id)
  add_custom_target(${target}_img_${id} DEPENDS "${bin}")
  add_dependencies(${target} ${target}_img_${id})
endfunction()
