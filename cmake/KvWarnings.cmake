# Warnings are errors-in-waiting: keep the build clean of them. CI builds with
# KV_WARNINGS_AS_ERRORS=ON, so that a new warning fails it.
option(KV_WARNINGS_AS_ERRORS "Treat compiler warnings as errors" OFF)

function(kv_target_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wconversion -Wsign-conversion
        -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wpedantic)
    if(KV_WARNINGS_AS_ERRORS)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# A sanitizer build of everything: "address" (AddressSanitizer with UndefinedBehaviorSanitizer)
# or "thread" (ThreadSanitizer); empty for none. The instrumentation misleads GCC's flow
# analysis into "may be used uninitialized" reports inside Boost's headers, so a sanitizer build
# leaves that one warning to the ordinary build.
set(KV_SANITIZE "" CACHE STRING "Sanitizer build: address (ASan+UBSan), thread (TSan) or empty")
set_property(CACHE KV_SANITIZE PROPERTY STRINGS "" address thread)
if(KV_SANITIZE STREQUAL "ON")
    # What the option meant when it was a switch.
    set(KV_SANITIZE address CACHE STRING "" FORCE)
endif()
if(KV_SANITIZE)
    add_compile_options(-Wno-maybe-uninitialized)
endif()
if(NOT KV_SANITIZE)
    # OFF, empty: no sanitizer.
elseif(KV_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
        -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(KV_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
else()
    message(FATAL_ERROR "KV_SANITIZE must be address, thread or empty, not '${KV_SANITIZE}'")
endif()
