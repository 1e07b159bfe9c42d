# The test PKI of the reference services and the kit's client archive, made at build time
# (nothing secret lives in the repository). Tests and the demo find it in BRIVAN_PKI_DIR.
set(BRIVAN_PKI_DIR ${BRIVAN_GENERATED_DIR}/pki CACHE INTERNAL "")
set(pki_names ca.pem unknown-ca.pem server.pem server.key payment.pem payment.key expired.pem expired.key
              rogue-server.pem rogue-server.key client.pem client.key client.p12 rogue-client.p12)
set(pki_outputs "")
foreach(name IN LISTS pki_names)
  list(APPEND pki_outputs ${BRIVAN_PKI_DIR}/${name})
endforeach()
# The kit's client identity: a PKCS#12 archive named "client" of type "cer" in the kit's bundle.
list(APPEND pki_outputs ${BRIVAN_KIT_BUNDLE_DIR}/client.cer)
add_custom_command(OUTPUT ${pki_outputs}
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/make-test-pki ${BRIVAN_PKI_DIR} ${BRIVAN_KIT_BUNDLE_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-test-pki
  COMMENT "Making the test PKI and the kit's client archive"
  VERBATIM)
list(APPEND BRIVAN_GENERATED_RESOURCES ${pki_outputs})
