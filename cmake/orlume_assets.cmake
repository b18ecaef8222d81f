# The device's assets (animations, images, sounds), written by the project's
# generator (scripts/assets) into <build>/assets/ext, the root of the
# external volume; the launcher copies that folder onto a fresh board's eMMC.
set(ORLUME_ASSETS_DIR ${CMAKE_BINARY_DIR}/assets/ext)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
file(GLOB orlume_asset_scripts CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/scripts/assets/*.py)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/assets/ext.stamp
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ORLUME_ASSETS_DIR}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/assets/generate.py ${ORLUME_ASSETS_DIR}
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/assets/ext.stamp
  DEPENDS ${orlume_asset_scripts}
  COMMENT "Generating the device's assets")
add_custom_target(orlume_assets ALL DEPENDS ${CMAKE_BINARY_DIR}/assets/ext.stamp)
