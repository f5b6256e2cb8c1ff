# The build's signing key: a CA and a publisher certificate made once per tree with OpenSSL
# (build/signing/), whose names and SHA-256 hashes are SetupAid64's default trusted publishers
# (build_signing.h). setup_sign(<target>...) writes the detached CMS signature <file>.p7s beside
# each target's file whenever the file changes (target setup_signatures).
find_program(OPENSSL_PROGRAM openssl REQUIRED)
set(SETUP_SIGN_DIR ${CMAKE_BINARY_DIR}/signing)
set(SETUP_CA_NAME "Qimra Software Build CA")
set(SETUP_PUBLISHER_NAME "Qimra Software")
if(NOT EXISTS ${SETUP_SIGN_DIR}/publisher.der)
    file(MAKE_DIRECTORY ${SETUP_SIGN_DIR})
    file(WRITE ${SETUP_SIGN_DIR}/ca.ext
         "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n")
    file(WRITE ${SETUP_SIGN_DIR}/publisher.ext
         "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    foreach(step
            "req;-x509;-newkey;rsa:2048;-nodes;-keyout;ca.key;-out;ca.pem;-days;3650;-subj;/CN=${SETUP_CA_NAME};-addext;basicConstraints=critical,CA:TRUE;-addext;keyUsage=critical,keyCertSign,cRLSign"
            "req;-newkey;rsa:2048;-nodes;-keyout;publisher.key;-out;publisher.csr;-subj;/CN=${SETUP_PUBLISHER_NAME}"
            "x509;-req;-in;publisher.csr;-CA;ca.pem;-CAkey;ca.key;-set_serial;2;-days;3650;-extfile;publisher.ext;-out;publisher.pem"
            "x509;-in;ca.pem;-outform;DER;-out;ca.der"
            "x509;-in;publisher.pem;-outform;DER;-out;publisher.der")
        execute_process(COMMAND ${OPENSSL_PROGRAM} ${step} WORKING_DIRECTORY ${SETUP_SIGN_DIR}
                        RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
        if(NOT rc EQUAL 0)
            message(FATAL_ERROR "making the build's signing key failed: openssl ${step}")
        endif()
    endforeach()
endif()
file(SHA256 ${SETUP_SIGN_DIR}/ca.der SETUP_CA_HASH)
file(SHA256 ${SETUP_SIGN_DIR}/publisher.der SETUP_PUBLISHER_HASH)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/generated/build_signing.h.in
     "// Generated: the build's trusted publishers (display name|SHA-256 of the certificate).\n"
     "#pragma once\n"
     "#define SETUPAID_DEFAULT_PUBLISHER0 \"${SETUP_CA_NAME}|${SETUP_CA_HASH}\"\n"
     "#define SETUPAID_DEFAULT_PUBLISHER1 \"${SETUP_PUBLISHER_NAME}|${SETUP_PUBLISHER_HASH}\"\n"
     "#define SETUPAID_DEFAULT_PUBLISHER2 \"\"\n")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/generated/build_signing.h.in
               ${CMAKE_CURRENT_BINARY_DIR}/generated/build_signing.h COPYONLY)
set(SETUP_GENERATED_DIR ${CMAKE_CURRENT_BINARY_DIR}/generated)

add_custom_target(setup_signatures ALL)
function(setup_sign)
    foreach(t ${ARGN})
        get_target_property(file ${t} OUTPUT_NAME)
        set(out ${WINLAYER_BIN_DIR}/${file}.p7s)
        add_custom_command(OUTPUT ${out}
            COMMAND ${OPENSSL_PROGRAM} cms -sign -binary -md sha256 -in $<TARGET_FILE:${t}>
                    -signer ${SETUP_SIGN_DIR}/publisher.pem -inkey ${SETUP_SIGN_DIR}/publisher.key
                    -certfile ${SETUP_SIGN_DIR}/ca.pem -outform DER -out ${out}
            DEPENDS ${t} COMMENT "Signing ${file}" VERBATIM)
        add_custom_target(setup_sign_${t} DEPENDS ${out})
        add_dependencies(setup_signatures setup_sign_${t})
    endforeach()
endfunction()
