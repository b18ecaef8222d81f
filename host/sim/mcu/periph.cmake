# Models of the bus, card and audio peripherals.
target_sources(host_mcu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_i2c.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_sai.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_sdmmc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_sdmmc_block.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_sdmmc_emmc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_sdmmc_sd.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_spi.cpp)
# Models of the LED matrix peripherals.
target_sources(host_mcu PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_octospi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/src/mcu_tim.cpp)
