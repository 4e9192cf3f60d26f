# The product strings and the version block compiled into every program.
# Linux executables carry no version resource, so the block is generated here.
set(QV_PRODUCT_NAME "Quorvane")
set(QV_COMPANY_NAME "Vormak")
set(QV_FILE_VERSION "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.${PROJECT_VERSION_TWEAK}")
set(QV_PRODUCT_VERSION "${QV_FILE_VERSION}")
set(QV_FILE_DESCRIPTION "Vormak Quorvane")
set(QV_INTERNAL_NAME "Quorvane")
set(QV_ORIGINAL_FILENAME "Quorvane")
set(QV_LEGAL_COPYRIGHT "Copyright (C) Vormak")
set(QV_LEGAL_TRADEMARKS "")
set(QV_COMMENTS "")
# The block's translation entry: language 080A (Spanish, Mexico), code page 04E4.
set(QV_VERSION_LANGUAGE "0x080A")
set(QV_VERSION_CODEPAGE "0x04E4")

# A static library from a folder's sources, found by glob so that a new file
# needs no edit here; EXCLUDE globs take files out again. A folder with no
# sources yet still yields a library.
function(qv_static_library name)
    cmake_parse_arguments(ARG "" "" "GLOBS;EXCLUDE" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_GLOBS})
    if(ARG_EXCLUDE)
        file(GLOB excluded CONFIGURE_DEPENDS ${ARG_EXCLUDE})
        if(excluded)
            list(REMOVE_ITEM sources ${excluded})
        endif()
    endif()
    if(NOT sources)
        set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
        file(WRITE ${stub} "// no sources yet\n")
        set(sources ${stub})
    endif()
    add_library(${name} STATIC ${sources})
endfunction()

# One test executable per subsystem, from every test source of its folder.
function(qv_test_executable name)
    cmake_parse_arguments(ARG "" "LOCK" "GLOBS;LIBS" ${ARGN})
    file(GLOB sources CONFIGURE_DEPENDS ${ARG_GLOBS})
    if(NOT sources)
        return()
    endif()
    add_executable(${name} ${sources})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest)
    target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/common)
    # Suites that share the test sound card take a lock, so that no two tests
    # play into the same sink at once.
    set(props TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    if(ARG_LOCK)
        list(APPEND props RESOURCE_LOCK ${ARG_LOCK})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
