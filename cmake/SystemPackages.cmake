# Runs before project(), so before a compiler or any library is looked for: names every Debian package
# the build needs and does not find, with the one apt-get line that installs them all, and stops there.
# A package counts as present when its header is in one of VELMORA_SYSTEM_INCLUDE_DIRS (by default the
# system's include directories, those of CMAKE_PREFIX_PATH, CPATH and CPLUS_INCLUDE_PATH) or its program
# is on PATH. -DVELMORA_CHECK_SYSTEM_PACKAGES=OFF skips the check for libraries kept elsewhere.
option(VELMORA_CHECK_SYSTEM_PACKAGES "Name the missing Debian packages before configuring" ON)

function(velmora_check_system_packages)
  if(NOT VELMORA_CHECK_SYSTEM_PACKAGES)
    return()
  endif()
  if(DEFINED VELMORA_SYSTEM_INCLUDE_DIRS)
    set(dirs ${VELMORA_SYSTEM_INCLUDE_DIRS})
  else()
    file(GLOB multiarch LIST_DIRECTORIES true /usr/include/*-linux-gnu*)
    set(dirs /usr/include ${multiarch} /usr/local/include)
    foreach(prefix IN LISTS CMAKE_PREFIX_PATH)
      list(APPEND dirs ${prefix}/include)
    endforeach()
    foreach(var CPATH CPLUS_INCLUDE_PATH)
      if(DEFINED ENV{${var}})
        string(REPLACE ":" ";" extra "$ENV{${var}}")
        list(APPEND dirs ${extra})
      endif()
    endforeach()
  endif()

  # package, then the header that shows it is installed
  set(headers
    libsimdjson-dev      simdjson.h
    libfyaml-dev         libfyaml.h
    libcurl4-openssl-dev curl/curl.h
    libssl-dev           openssl/ssl.h
    libicu-dev           unicode/uchar.h)
  # Options are not declared yet: an unset one counts as its default.
  if(NOT DEFINED VELMORA_BUILD_TESTS OR VELMORA_BUILD_TESTS)
    list(APPEND headers libgtest-dev gtest/gtest.h nlohmann-json3-dev nlohmann/json.hpp)
  endif()
  if(VELMORA_BUILD_BENCH)
    list(APPEND headers libbenchmark-dev benchmark/benchmark.h)
  endif()

  set(missing "")
  set(detail "")
  if(NOT CMAKE_CXX_COMPILER AND NOT DEFINED ENV{CXX})
    find_program(VELMORA_CXX_FOUND NAMES c++ g++ clang++ NO_CACHE NO_CMAKE_SYSTEM_PATH)
    if(NOT VELMORA_CXX_FOUND)
      list(APPEND missing g++)
      string(APPEND detail "\n  g++ (no C++ compiler on PATH)")
    endif()
  endif()
  find_program(VELMORA_PKG_CONFIG_FOUND NAMES pkg-config pkgconf NO_CACHE NO_CMAKE_SYSTEM_PATH)
  if(NOT VELMORA_PKG_CONFIG_FOUND)
    list(APPEND missing pkg-config)
    string(APPEND detail "\n  pkg-config (no pkg-config on PATH)")
  endif()
  while(headers)
    list(POP_FRONT headers package header)
    set(found FALSE)
    foreach(dir IN LISTS dirs)
      if(EXISTS "${dir}/${header}")
        set(found TRUE)
        break()
      endif()
    endforeach()
    if(NOT found)
      list(APPEND missing ${package})
      string(APPEND detail "\n  ${package} (no ${header})")
    endif()
  endwhile()

  if(missing)
    list(JOIN missing " " line)
    execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(sudo "sudo ")
    if(uid STREQUAL "0")
      set(sudo "")
    endif()
    message(FATAL_ERROR
      "velmora needs system packages that are not installed:${detail}\n"
      "Install them with:\n"
      "  ${sudo}apt-get install -y ${line}\n"
      "then build again (or: make demo, which installs them itself).")
  endif()
endfunction()

velmora_check_system_packages()
