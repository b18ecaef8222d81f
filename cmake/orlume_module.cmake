# orlume_module(<name> [BARE_HEADERS]
#               [SOURCES <file>...]
#               [PUBLIC_HEADERS <header>...]
#               [REQUIRES <target>...]
#               [PRIV_REQUIRES <target>...]
#               [SERVICE <entry>] [APPS <entry>...] [SETTINGS_DESCRIBE <function>]
#               [COMMANDS <handler>...] [HOOKS <function>...])
#
# One library of the calling folder's module. Without SOURCES it is an
# interface library: the module's public headers alone, for a client that
# must not pull the module's code onto its link line.
#
# Headers: the module's folder is private. Of its headers, those under
# PUBLIC_HEADERS are linked under ${CMAKE_BINARY_DIR}/include/<folder>/<folder>/
# and reached by others as "<folder>/<header>"; no other header of the folder
# is reachable from another module (scripts/check_layers.py checks the
# includes against these lists). Several calls of one folder share the
# folder's list. With BARE_HEADERS others include them by their own names
# ("mivo_hal_gpio.h"), as the board's HAL and library glue are reached.
#
# Tests: every library made with sources has a twin <name>_internal, an
# interface library that only tests link. It gives the module's folder and
# every header of it as "<folder>/<header>", private ones too; the tests'
# orlume_link_internal() adds the include folders those headers need.
#
# REQUIRES are linked PUBLIC (what the public headers need), PRIV_REQUIRES
# PRIVATE (what only the sources need). The registration keywords name the
# functions the generated tables take from this library (see
# targets/tarvo/src/services.cmake and applications.cmake, which hold the
# rows and the start order): the service entry, application and settings
# entries, the settings describe function, command handlers and start-up
# hooks.
function(orlume_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "BARE_HEADERS" "SERVICE;SETTINGS_DESCRIBE"
                        "SOURCES;PUBLIC_HEADERS;REQUIRES;PRIV_REQUIRES;APPS;COMMANDS;HOOKS")
  if(M_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "orlume_module(${name}): unknown arguments ${M_UNPARSED_ARGUMENTS}")
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(public_root ${CMAKE_BINARY_DIR}/include/${folder})
  set(internal_root ${CMAKE_BINARY_DIR}/include_internal/${folder})
  set(public_include ${public_root})
  if(M_BARE_HEADERS)
    set(public_include ${public_root}/${folder})
  endif()

  # The first call of a folder lays out both header folders afresh: a
  # header dropped from a list or from the folder is gone from them too.
  get_property(laid_out DIRECTORY PROPERTY ORLUME_MODULE_HEADERS_LAID_OUT)
  if(NOT laid_out)
    set_property(DIRECTORY PROPERTY ORLUME_MODULE_HEADERS_LAID_OUT TRUE)
    file(REMOVE_RECURSE ${public_root} ${internal_root})
    file(MAKE_DIRECTORY ${public_root}/${folder} ${internal_root}/${folder})
    file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
    foreach(header IN LISTS headers)
      get_filename_component(header_name ${header} NAME)
      file(CREATE_LINK ${header} ${internal_root}/${folder}/${header_name} SYMBOLIC)
    endforeach()
  endif()
  foreach(header IN LISTS M_PUBLIC_HEADERS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "orlume_module(${name}): public header ${header} is not in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    if(header MATCHES "_i\\.h$")
      message(FATAL_ERROR "orlume_module(${name}): ${header} is private by its name")
    endif()
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${public_root}/${folder}/${header} SYMBOLIC)
  endforeach()

  if(NOT M_SOURCES)
    if(M_PRIV_REQUIRES)
      message(FATAL_ERROR "orlume_module(${name}): an interface library has no PRIV_REQUIRES")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${public_include})
    target_link_libraries(${name} INTERFACE orlume_options ${M_REQUIRES})
  else()
    add_library(${name} STATIC ${M_SOURCES})
    # Its own sources reach every header of the folder as "<folder>/<header>"
    # too. The folder itself is not on the search path: its names would hide
    # the kernel's (<semaphore.h>, <timers.h>) from the module's sources.
    target_include_directories(${name} PUBLIC ${public_include} PRIVATE ${internal_root})
    target_link_libraries(${name} PUBLIC orlume_options ${M_REQUIRES} PRIVATE ${M_PRIV_REQUIRES})
    add_library(${name}_internal INTERFACE)
    target_include_directories(${name}_internal INTERFACE ${CMAKE_CURRENT_SOURCE_DIR} ${internal_root})
  endif()

  if(M_SERVICE)
    set_target_properties(${name} PROPERTIES NORVANE_SERVICE_ENTRY ${M_SERVICE})
  endif()
  if(M_SETTINGS_DESCRIBE)
    set_property(TARGET ${name} APPEND PROPERTY NORVANE_SETTINGS_DESCRIBE ${M_SETTINGS_DESCRIBE})
  endif()
  set(keywords APPS COMMANDS HOOKS)
  set(properties NORVANE_APP_ENTRIES NORVANE_CLI_COMMAND_ENTRIES NORVANE_HOOK_ENTRIES)
  foreach(keyword property IN ZIP_LISTS keywords properties)
    if(M_${keyword})
      set_property(TARGET ${name} APPEND PROPERTY ${property} ${M_${keyword}})
    endif()
  endforeach()
endfunction()
