# The code-signing trust built into the program (base/CodeSigning.h): the root
# certificates a signer's chain must reach and the fingerprints of the signer
# certificates that are accepted. Only public parts are built in.
#
# By default the build makes a test authority and one signer in its own tree
# (<build>/code-signing/: root.pem, signer.pem and their keys), trusts that root and pins
# that signer, and signs the demo client component with it. A release names its own
# files instead:
#   VELL_CODE_SIGNING_ROOTS        root certificates (PEM or DER; a ;-list)
#   VELL_CODE_SIGNING_SIGNERS      signer certificates whose fingerprints are pinned
#   VELL_CODE_SIGNING_CERTIFICATE  certificate and key that sign what the build ships
#   VELL_CODE_SIGNING_KEY          (the demo component); left empty, it ships unsigned
#
# vell_code_signing_anchors(<output .cpp>) writes the source of BuiltInTrustAnchors().
# vell_sign_detached(<target> <file>) signs a built file after each build of <target>.

set(VELL_CODE_SIGNING_ROOTS "" CACHE STRING "Root certificates trusted for code signatures (empty: the build's test authority)")
set(VELL_CODE_SIGNING_SIGNERS "" CACHE STRING "Signer certificates whose fingerprints are pinned (empty: the build's test signer)")
set(VELL_CODE_SIGNING_CERTIFICATE "" CACHE FILEPATH "Certificate that signs the files the build ships")
set(VELL_CODE_SIGNING_KEY "" CACHE FILEPATH "Private key of VELL_CODE_SIGNING_CERTIFICATE")

find_program(VELL_OPENSSL openssl REQUIRED)

function(vell_run_openssl)
  execute_process(COMMAND ${VELL_OPENSSL} ${ARGN} RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE errors)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${errors}")
  endif()
endfunction()

# The build's own test authority and signer, made once.
set(VELL_CODE_SIGNING_DIR ${CMAKE_BINARY_DIR}/code-signing)
if(NOT EXISTS ${VELL_CODE_SIGNING_DIR}/signer.pem)
  file(MAKE_DIRECTORY ${VELL_CODE_SIGNING_DIR})
  set(dir ${VELL_CODE_SIGNING_DIR})
  file(WRITE ${dir}/signer.ext "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
  vell_run_openssl(req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ${dir}/root.key
                   -out ${dir}/root.pem -subj "/CN=Vell Build Test Code Signing Root" -days 3650
                   -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign")
  vell_run_openssl(req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ${dir}/signer.key
                   -out ${dir}/signer.csr -subj "/CN=Vell Build Test Code Signer")
  vell_run_openssl(x509 -req -in ${dir}/signer.csr -CA ${dir}/root.pem -CAkey ${dir}/root.key -set_serial 2
                   -days 3650 -extfile ${dir}/signer.ext -out ${dir}/signer.pem)
endif()

if(VELL_CODE_SIGNING_ROOTS OR VELL_CODE_SIGNING_SIGNERS)
  set(VELL_TRUSTED_ROOTS ${VELL_CODE_SIGNING_ROOTS})
  set(VELL_PINNED_SIGNERS ${VELL_CODE_SIGNING_SIGNERS})
  set(VELL_SHIP_CERTIFICATE ${VELL_CODE_SIGNING_CERTIFICATE})
  set(VELL_SHIP_KEY ${VELL_CODE_SIGNING_KEY})
else()
  set(VELL_TRUSTED_ROOTS ${VELL_CODE_SIGNING_DIR}/root.pem)
  set(VELL_PINNED_SIGNERS ${VELL_CODE_SIGNING_DIR}/signer.pem)
  set(VELL_SHIP_CERTIFICATE ${VELL_CODE_SIGNING_DIR}/signer.pem)
  set(VELL_SHIP_KEY ${VELL_CODE_SIGNING_DIR}/signer.key)
endif()
# For tests and benchmarks that sign files the program must accept, and (with the build's
# own authority) issue signers it must refuse.
set(VELL_BUILD_SIGNER_CERTIFICATE ${VELL_SHIP_CERTIFICATE} CACHE INTERNAL "")
set(VELL_BUILD_SIGNER_KEY ${VELL_SHIP_KEY} CACHE INTERNAL "")
set(VELL_BUILD_ROOT_CERTIFICATE ${VELL_CODE_SIGNING_DIR}/root.pem CACHE INTERNAL "")
set(VELL_BUILD_ROOT_KEY ${VELL_CODE_SIGNING_DIR}/root.key CACHE INTERNAL "")

# The DER form of a certificate file, as bytes in hexadecimal.
function(vell_certificate_hex file out)
  get_filename_component(name ${file} NAME)
  set(der ${VELL_CODE_SIGNING_DIR}/embedded-${name}.der)
  file(READ ${file} head LIMIT 64)
  if(head MATCHES "-----BEGIN")
    vell_run_openssl(x509 -in ${file} -outform DER -out ${der})
  else()
    vell_run_openssl(x509 -inform DER -in ${file} -outform DER -out ${der})
  endif()
  file(READ ${der} hex HEX)
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

function(vell_hex_to_bytes hex out)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  set(${out} "${bytes}" PARENT_SCOPE)
endfunction()

function(vell_code_signing_anchors output)
  set(roots "")
  foreach(file IN LISTS VELL_TRUSTED_ROOTS)
    vell_certificate_hex(${file} hex)
    vell_hex_to_bytes(${hex} bytes)
    string(APPEND roots "      ${bytes}\n")
  endforeach()
  set(signers "")
  foreach(file IN LISTS VELL_PINNED_SIGNERS)
    vell_certificate_hex(${file} hex)
    get_filename_component(name ${file} NAME)
    file(SHA256 ${VELL_CODE_SIGNING_DIR}/embedded-${name}.der fingerprint)
    vell_hex_to_bytes(${fingerprint} bytes)
    string(APPEND signers "      {${bytes}},\n")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${VELL_TRUSTED_ROOTS} ${VELL_PINNED_SIGNERS})
  file(CONFIGURE OUTPUT ${output} @ONLY CONTENT [=[
// Generated by cmake/VellCodeSigning.cmake: the code-signing trust of this build.
#include "base/CodeSigning.h"

namespace Vell::CodeSigning {

const TrustAnchors& BuiltInTrustAnchors() {
  static const TrustAnchors anchors{
    {
@roots@    },
    {
@signers@    },
  };
  return anchors;
}

}  // namespace Vell::CodeSigning
]=])
endfunction()

# Writes "<file>.sig", a detached DER CMS signature of the file, after every build of the
# target; nothing when the build has no signing key.
function(vell_sign_detached target file)
  if(NOT VELL_BUILD_SIGNER_CERTIFICATE OR NOT VELL_BUILD_SIGNER_KEY)
    return()
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${VELL_OPENSSL} cms -sign -binary -md sha256 -in ${file} -signer ${VELL_BUILD_SIGNER_CERTIFICATE}
            -inkey ${VELL_BUILD_SIGNER_KEY} -outform DER -out ${file}.sig
    COMMENT "Signing ${file}")
endfunction()
