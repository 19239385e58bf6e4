# The macOS build's rules for the library files it records (cmake/mac_libraries.cmake),
# held to their cases: Homebrew's paths as they are on a Mac, and a small Homebrew
# tree of real links under WORK_DIR. Run as `cmake -DWORK_DIR=… -P` (a ctest test).
cmake_minimum_required(VERSION 3.20)
include("${CMAKE_CURRENT_LIST_DIR}/../cmake/mac_libraries.cmake")

function(expect what got want)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${what}:\n  got  \"${got}\"\n  want \"${want}\"")
  endif()
endfunction()

function(expect_library path want_path want_formula)
  pingolo_brew_library("${path}" got_path got_formula)
  expect("path for ${path}" "${got_path}" "${want_path}")
  expect("formula for ${path}" "${got_formula}" "${want_formula}")
endfunction()

# A keg's path becomes its opt/ link, on either Homebrew prefix.
expect_library(/opt/homebrew/Cellar/tcl-tk@8/8.6.16/lib/libtcl8.6.dylib
               /opt/homebrew/opt/tcl-tk@8/lib/libtcl8.6.dylib tcl-tk@8)
expect_library(/usr/local/Cellar/openssl@3/3.4.1_1/lib/libcrypto.3.dylib
               /usr/local/opt/openssl@3/lib/libcrypto.3.dylib openssl@3)
# An opt/ path stays and names its formula.
expect_library(/opt/homebrew/opt/curl/lib/libcurl.4.dylib
               /opt/homebrew/opt/curl/lib/libcurl.4.dylib curl)
# Not Homebrew's: the system's curl, a Linux soname, the prefix's own lib/
# folder when nothing there leads into a keg.
expect_library(/usr/lib/libcurl.4.dylib /usr/lib/libcurl.4.dylib "")
expect_library(libcurl.so.4 libcurl.so.4 "")
expect_library(/opt/homebrew/lib/libpingolo-none.dylib /opt/homebrew/lib/libpingolo-none.dylib "")

# Links as Homebrew makes them: opt/<formula> to the keg, <prefix>/lib/ to
# opt/, and the unversioned file name to the versioned file.
if(NOT WORK_DIR)
  message(FATAL_ERROR "WORK_DIR not set")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
set(keg "${WORK_DIR}/Cellar/openssl@3/3.4.1")
file(MAKE_DIRECTORY "${keg}/lib" "${WORK_DIR}/opt" "${WORK_DIR}/lib")
file(TOUCH "${keg}/lib/libcrypto.3.dylib")
file(CREATE_LINK libcrypto.3.dylib "${keg}/lib/libcrypto.dylib" SYMBOLIC)
file(CREATE_LINK ../Cellar/openssl@3/3.4.1 "${WORK_DIR}/opt/openssl@3" SYMBOLIC)
file(CREATE_LINK ../opt/openssl@3/lib/libcrypto.dylib "${WORK_DIR}/lib/libcrypto.dylib" SYMBOLIC)
file(REAL_PATH "${WORK_DIR}" prefix)
set(want "${prefix}/opt/openssl@3/lib/libcrypto.3.dylib")
expect_library("${WORK_DIR}/opt/openssl@3/lib/libcrypto.dylib" "${want}" openssl@3)
expect_library("${WORK_DIR}/lib/libcrypto.dylib" "${want}" openssl@3)
expect_library("${WORK_DIR}/opt/openssl@3/lib/libcrypto.3.dylib"
               "${WORK_DIR}/opt/openssl@3/lib/libcrypto.3.dylib" openssl@3)
file(REMOVE_RECURSE "${WORK_DIR}")

# The system's libcrypto is refused in every form; Homebrew's and Linux's are not.
foreach(path /usr/lib/libcrypto.dylib /usr/lib/libcrypto.46.dylib
        /Library/Developer/CommandLineTools/SDKs/MacOSX14.sdk/usr/lib/libcrypto.tbd)
  pingolo_crypto_refusal("${path}" reason)
  if(NOT reason MATCHES "brew install openssl@3")
    message(SEND_ERROR "${path} not refused (\"${reason}\")")
  endif()
endforeach()
foreach(path /opt/homebrew/opt/openssl@3/lib/libcrypto.3.dylib libcrypto.so.3
        /usr/lib/x86_64-linux-gnu/libcrypto.so)
  pingolo_crypto_refusal("${path}" reason)
  expect("refusal of ${path}" "${reason}" "")
endforeach()
