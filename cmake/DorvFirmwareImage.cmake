# Configure-time check of the firmware image that is built into the updater.
#
#   dorv_check_firmware_image(<path> <version-var> <build-var>)
#
# Stops configuration with a message naming the fault unless <path> is a file of at most 64 MiB
# that carries the header marker and a readable version text. On success sets <version-var> and
# <build-var> to the image's version and build-number texts, and warns when the build number says
# that the image is the repository's sample (tools/make_sample_firmware.py), which is filler and
# must never reach a real device.
#
# The layout is the one the updater reads: marker A5 A5 ED AE at offset 304, the image base
# address at 308 and the information-table address at 312 (unsigned 32-bit little-endian); the
# table holds the device addresses of a 4-byte version text and an 8-byte build-number text, each
# ending at its first zero byte and trimmed of white space.
#
# Also runs as a script: cmake -DDORV_FIRMWARE_IMAGE=<path> -P cmake/DorvFirmwareImage.cmake

set(DORV_FIRMWARE_IMAGE_MAX_SIZE 67108864) # 64 MiB: far beyond any DORV's flash
set(_DORV_MARKER_OFFSET 304)
set(_DORV_BASE_OFFSET 308)
set(_DORV_TABLE_OFFSET 312)
set(_DORV_HEADER_END 316)
set(_DORV_VERSION_LENGTH 4)
set(_DORV_BUILD_LENGTH 8)
set(_DORV_SAMPLE_IMAGE "${CMAKE_CURRENT_LIST_DIR}/../assets/data/MAINDATA")

# Reads the unsigned 32-bit little-endian value at <offset> (the caller checks the bounds).
function(_dorv_read_u32 path offset out)
    file(READ "${path}" hex OFFSET ${offset} LIMIT 4 HEX)
    string(SUBSTRING "${hex}" 0 2 b0)
    string(SUBSTRING "${hex}" 2 2 b1)
    string(SUBSTRING "${hex}" 4 2 b2)
    string(SUBSTRING "${hex}" 6 2 b3)
    math(EXPR value "0x${b3}${b2}${b1}${b0}")
    set(${out} ${value} PARENT_SCOPE)
endfunction()

# Follows table entry <entry> (0 version, 1 build number) to a text of <length> bytes. Sets <out>
# to the text (empty when the header leads outside the image or the text is blank) and <error> to
# a description when the text holds a character that is not printable ASCII.
function(_dorv_read_text path size base table entry length out error)
    set(${out} "" PARENT_SCOPE)
    set(${error} "" PARENT_SCOPE)
    math(EXPR t "${table} - ${base}")
    math(EXPR t_end "${t} + 4 * (${entry} + 1)")
    if(t LESS 0 OR t_end GREATER size)
        return()
    endif()
    math(EXPR entry_offset "${t} + 4 * ${entry}")
    _dorv_read_u32("${path}" ${entry_offset} address)
    math(EXPR v "${address} - ${base}")
    math(EXPR v_end "${v} + ${length}")
    if(v LESS 0 OR v_end GREATER size)
        return()
    endif()

    file(READ "${path}" hex OFFSET ${v} LIMIT ${length} HEX)
    set(text "")
    string(LENGTH "${hex}" hex_length)
    math(EXPR last "${hex_length} - 2")
    foreach(i RANGE 0 ${last} 2)
        string(SUBSTRING "${hex}" ${i} 2 byte)
        math(EXPR code "0x${byte}")
        if(code EQUAL 0)
            break()
        endif()
        # the other characters that the updater trims like spaces
        if((code GREATER_EQUAL 9 AND code LESS_EQUAL 13) OR code EQUAL 133 OR code EQUAL 160)
            set(code 32)
        endif()
        if(code LESS 32 OR code GREATER 126)
            set(${error} "holds the byte 0x${byte}, which is not printable text" PARENT_SCOPE)
            return()
        endif()
        string(ASCII ${code} character)
        string(APPEND text "${character}")
    endforeach()
    string(STRIP "${text}" text)
    set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(dorv_check_firmware_image path version_var build_var)
    get_filename_component(sample "${_DORV_SAMPLE_IMAGE}" ABSOLUTE)
    set(how "Set DORV_FIRMWARE_IMAGE to the vendor's DORV firmware image (or, for development \
only, to the sample ${sample}).")
    if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
        message(FATAL_ERROR "Firmware image ${path} does not exist or is not a file. ${how}")
    endif()
    file(SIZE "${path}" size)
    if(size GREATER DORV_FIRMWARE_IMAGE_MAX_SIZE)
        message(FATAL_ERROR "Firmware image ${path} is ${size} bytes, larger than 64 MiB "
            "(${DORV_FIRMWARE_IMAGE_MAX_SIZE} bytes): this is not a DORV firmware image. ${how}")
    endif()
    if(size LESS _DORV_HEADER_END)
        message(FATAL_ERROR "Firmware image ${path} is ${size} bytes, too short to hold the "
            "image header (${_DORV_HEADER_END} bytes). ${how}")
    endif()

    file(READ "${path}" marker OFFSET ${_DORV_MARKER_OFFSET} LIMIT 4 HEX)
    if(NOT marker STREQUAL "a5a5edae")
        message(FATAL_ERROR "Firmware image ${path} has no header marker (A5 A5 ED AE at byte "
            "${_DORV_MARKER_OFFSET}): this is not a DORV firmware image. ${how}")
    endif()

    _dorv_read_u32("${path}" ${_DORV_BASE_OFFSET} base)
    _dorv_read_u32("${path}" ${_DORV_TABLE_OFFSET} table)
    _dorv_read_text("${path}" ${size} ${base} ${table} 0 ${_DORV_VERSION_LENGTH} version
        version_error)
    _dorv_read_text("${path}" ${size} ${base} ${table} 1 ${_DORV_BUILD_LENGTH} build build_error)
    if(version_error)
        message(FATAL_ERROR "The version text of firmware image ${path} ${version_error}. ${how}")
    endif()
    if(version STREQUAL "")
        message(FATAL_ERROR "Firmware image ${path} carries no readable version text: its "
            "information table or version text lies outside the image, or the text is blank. "
            "${how}")
    endif()
    if(build_error)
        message(FATAL_ERROR "The build-number text of firmware image ${path} ${build_error}. "
            "${how}")
    endif()

    if(build MATCHES "^SAMPLE")
        message(WARNING "Embedding the SAMPLE firmware image ${path} (version ${version}:${build}). "
            "It is filler for development and tests, not firmware: never write it into a real "
            "DORV. Build with -DDORV_FIRMWARE_IMAGE=/path/to/the/vendor/image for real devices.")
    else()
        message(STATUS "Firmware image: ${path} (${size} bytes, version ${version}:${build})")
    endif()
    set(${version_var} "${version}" PARENT_SCOPE)
    set(${build_var} "${build}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    dorv_check_firmware_image("${DORV_FIRMWARE_IMAGE}" version build)
    message("${version}:${build}")
endif()
