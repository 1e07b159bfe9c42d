# URL loading (libcurl, multi interface on one worker thread per session) and TLS security objects
# (OpenSSL: trust evaluation, identities, PKCS#12).
target_sources(brivan_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/URLRequest.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AuthenticationChallenge.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SecurityOpenSSL.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TransferCurl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/URLSession.cpp
  ${CMAKE_CURRENT_LIST_DIR}/URLConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HTTPClient.cpp)
target_link_libraries(brivan_platform PRIVATE CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
