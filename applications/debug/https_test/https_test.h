/**
 * @file https_test.h
 * HTTPS test: one GET of the test page over TLS checked against the CA
 * bundle HTTPS_TEST_CA_PATH, the answer logged under "HttpsTest". No
 * screen. The page is the build's ORLUME_HTTPS_TEST_URL unless the
 * environment names another in ORLUME_HTTPS_TEST_URL.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPS_TEST_CA_PATH "/ext/apps_assets/ca/cacert.pem"

/** Application entry. The exit signal is accepted at any time; the test
 *  then ends within one poll. */
int32_t https_test_app(void* context);

#ifdef __cplusplus
}
#endif
