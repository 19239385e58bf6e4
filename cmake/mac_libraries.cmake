# The rules for the library files the macOS build records for the program to
# open at run time (see CMakeLists.txt). Plain string and file functions, so
# that test/mac_libraries_test.cmake can hold them to their cases anywhere.

# Homebrew installs a formula's files in a keg, <prefix>/Cellar/<formula>/<version>/,
# which the next `brew upgrade` replaces and `brew cleanup` deletes, and keeps
# the link <prefix>/opt/<formula> pointing at the current keg. Sets `out_path`
# to the file under that link when `path` lies in a keg or behind a link into
# one (<prefix>/lib/…, or a link to another file name such as libcrypto.dylib
# → libcrypto.3.dylib, which the keg's file name then replaces), or to `path`
# itself; and `out_formula` to the formula that provides it, or to "" when it
# is not Homebrew's.
function(pingolo_brew_library path out_path out_formula)
  set(formula "")
  set(resolved "${path}")
  if(NOT path MATCHES "/Cellar/" AND IS_SYMLINK "${path}")
    file(REAL_PATH "${path}" resolved)
  endif()
  if(resolved MATCHES "^(.+)/Cellar/([^/]+)/[^/]+/(.+)$")
    set(path "${CMAKE_MATCH_1}/opt/${CMAKE_MATCH_2}/${CMAKE_MATCH_3}")
    set(formula "${CMAKE_MATCH_2}")
  elseif(path MATCHES "^.+/opt/([^/]+)/lib/")
    set(formula "${CMAKE_MATCH_1}")
  endif()
  set(${out_path} "${path}" PARENT_SCOPE)
  set(${out_formula} "${formula}" PARENT_SCOPE)
endfunction()

# Sets `out_reason` to why `path` can't be the libcrypto the program opens, or
# to "": macOS ends any process that loads the system's own libcrypto
# (/usr/lib/libcrypto.dylib, or the SDK's stub of it) with "loading libcrypto
# in an unsafe way"; its versioned copies there are private to Apple's tools.
function(pingolo_crypto_refusal path out_reason)
  set(reason "")
  if(path MATCHES "(^|\\.sdk)/usr/lib/libcrypto[^/]*$")
    string(CONCAT reason "${path} is the system's libcrypto, and macOS ends any program "
      "that loads it. Install Homebrew's OpenSSL (brew install openssl@3) and put "
      "$(brew --prefix openssl@3) in CMAKE_PREFIX_PATH, or set PINGOLO_LIBCRYPTO to its "
      "lib/libcrypto.3.dylib.")
  endif()
  set(${out_reason} "${reason}" PARENT_SCOPE)
endfunction()
