# orlume_module(<name> [BARE_HEADERS]
#               [SOURCES <file>...]
#               [PUBLIC_HEADERS <header>...]
#               [REQUIRES <target>...]
#               [PRIV_REQUIRES <target>...]
#               [ENTRY_HEADERS <header>...]
#               [SERVICE NAME <thread> APPID <id> STACK <bytes> ENTRY <function>]
#               [APP NAME <name> APPID <id> STACK <bytes> ENTRY <function>]...
#               [SETTINGS_DESCRIBE <function>]
#               [COMMAND NAME <name> HANDLER <function> STACK <bytes> FLAGS <flags>]...
#               [HOOKS <function>...]
#               [ROUTE URI <prefix> METHOD <glob> [ALLOC <function> FREE <function>]
#                      [REQUEST <function>] [HEADERS <function>]]...)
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
# PRIVATE (what only the sources need).
#
# Registration: the rows the firmware's generated tables take from this
# library. SERVICE is the service thread's row, APP one application row
# (the loader's tables), COMMAND one row of the command table, HOOKS the
# start-up hooks; SETTINGS_DESCRIBE names the describe function of a
# settings application (else <appid>_describe). ROUTE is one row of the web
# server's API route table ("/api/<prefix>..."): the context's allocator and
# release, the complete-request and the head operations, each optional as
# the route needs them. ENTRY_HEADERS are the
# headers of this folder that declare the registered functions: the tables
# include them, so the compiler checks every entry's type. Which table an
# application sits in and the order of every table are one list of names in
# targets/tarvo/src/applications.cmake (services: services.cmake, routes:
# api_routes.cmake).
function(orlume_module name)
  cmake_parse_arguments(PARSE_ARGV 1 M "BARE_HEADERS" "SETTINGS_DESCRIBE"
                        "SOURCES;PUBLIC_HEADERS;REQUIRES;PRIV_REQUIRES;ENTRY_HEADERS;SERVICE;APP;COMMAND;HOOKS;ROUTE")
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

  orlume_module_register(${name} "${M_ENTRY_HEADERS}" "${M_SERVICE}" "${M_APP}" "${M_COMMAND}"
                         "${M_HOOKS}" "${M_SETTINGS_DESCRIBE}" "${M_ROUTE}")
endfunction()

# The rows of one keyword's values: `keyword` repeated values "FIELD value
# FIELD value ..." split at each `first` field into "value|value|..." rows in
# the order of `fields`, each ending with the library's name. A field
# written "NAME?" may be left out; its value is then "-".
function(orlume_module_rows variable name keyword first fields)
  set(rows "")
  set(row "")
  set(values ${ARGN})
  list(LENGTH values count)
  math(EXPR odd "${count} % 2")
  if(odd)
    message(FATAL_ERROR "orlume_module(${name}): ${keyword} takes field and value pairs: ${values}")
  endif()
  set(index 0)
  while(index LESS count)
    list(GET values ${index} field)
    math(EXPR index "${index} + 1")
    list(GET values ${index} value)
    math(EXPR index "${index} + 1")
    if(NOT field IN_LIST fields AND NOT "${field}?" IN_LIST fields)
      message(FATAL_ERROR "orlume_module(${name}): ${keyword} has no field ${field}")
    endif()
    if(field STREQUAL first AND NOT row STREQUAL "")
      list(APPEND rows "${row}")
      set(row "")
    endif()
    string(APPEND row "|${field}=${value}")
  endwhile()
  if(NOT row STREQUAL "")
    list(APPEND rows "${row}")
  endif()
  set(joined "")
  foreach(row IN LISTS rows)
    # The row's "FIELD=value" pairs, back in a list of their own.
    string(REPLACE "|" ";" row "${row}")
    set(line "")
    foreach(field IN LISTS fields)
      set(optional FALSE)
      if(field MATCHES "^(.*)[?]$")
        set(optional TRUE)
        set(field "${CMAKE_MATCH_1}")
      endif()
      set(found "")
      foreach(pair IN LISTS row)
        if(pair MATCHES "^${field}=(.*)$")
          set(found "${CMAKE_MATCH_1}")
        endif()
      endforeach()
      if(found STREQUAL "" AND optional)
        set(found "-")
      elseif(found STREQUAL "")
        message(FATAL_ERROR "orlume_module(${name}): ${keyword} without ${field}")
      endif()
      string(APPEND line "${found}|")
    endforeach()
    list(APPEND joined "${line}${name}")
  endforeach()
  set(${variable} "${joined}" PARENT_SCOPE)
endfunction()

# Records the library's rows in the global registry the firmware's tables
# are generated from (targets/tarvo/src/generate_tables.cmake).
function(orlume_module_register name entry_headers service apps commands hooks describe routes)
  orlume_module_rows(service_rows ${name} SERVICE NAME "NAME;APPID;STACK;ENTRY" ${service})
  orlume_module_rows(app_rows ${name} APP NAME "NAME;APPID;STACK;ENTRY" ${apps})
  orlume_module_rows(command_rows ${name} COMMAND NAME "NAME;HANDLER;STACK;FLAGS" ${commands})
  orlume_module_rows(route_rows ${name} ROUTE URI "URI;METHOD;ALLOC?;FREE?;REQUEST?;HEADERS?" ${routes})
  foreach(row IN LISTS route_rows)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 2 alloc)
    list(GET fields 3 free)
    list(GET fields 4 request)
    list(GET fields 5 headers)
    if((alloc STREQUAL "-" AND NOT free STREQUAL "-") OR (free STREQUAL "-" AND NOT alloc STREQUAL "-"))
      message(FATAL_ERROR "orlume_module(${name}): a ROUTE's ALLOC and FREE come together: ${row}")
    endif()
    if(request STREQUAL "-" AND headers STREQUAL "-")
      message(FATAL_ERROR "orlume_module(${name}): a ROUTE answers through REQUEST, HEADERS or both: ${row}")
    endif()
  endforeach()
  list(LENGTH service_rows service_count)
  if(service_count GREATER 1)
    message(FATAL_ERROR "orlume_module(${name}): one SERVICE per library")
  endif()
  set(hook_rows "")
  foreach(hook IN LISTS hooks)
    list(APPEND hook_rows "${hook}|${name}")
  endforeach()
  if(NOT (service_rows OR app_rows OR command_rows OR hook_rows OR route_rows))
    if(entry_headers OR describe)
      message(FATAL_ERROR "orlume_module(${name}): ENTRY_HEADERS and SETTINGS_DESCRIBE come with a registration")
    endif()
    return()
  endif()
  if(NOT entry_headers)
    message(FATAL_ERROR "orlume_module(${name}): a registration names the ENTRY_HEADERS that declare its functions")
  endif()
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  foreach(header IN LISTS entry_headers)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
      message(FATAL_ERROR "orlume_module(${name}): entry header ${header} is not in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    set_property(GLOBAL APPEND PROPERTY NORVANE_ENTRY_HEADERS "${name}|${folder}/${header}")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY NORVANE_ENTRY_INCLUDE_ROOTS "${name}|${CMAKE_BINARY_DIR}/include_internal/${folder}")
  set_property(GLOBAL APPEND PROPERTY NORVANE_SERVICE_REGISTRY ${service_rows})
  set_property(GLOBAL APPEND PROPERTY NORVANE_APP_REGISTRY ${app_rows})
  set_property(GLOBAL APPEND PROPERTY NORVANE_COMMAND_REGISTRY ${command_rows})
  set_property(GLOBAL APPEND PROPERTY NORVANE_HOOK_REGISTRY ${hook_rows})
  set_property(GLOBAL APPEND PROPERTY NORVANE_ROUTE_REGISTRY ${route_rows})
  if(describe)
    set_property(TARGET ${name} PROPERTY NORVANE_SETTINGS_DESCRIBE ${describe})
  endif()
endfunction()
