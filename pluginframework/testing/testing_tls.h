// The TLS set-up of the test and benchmark plugin programs, from PEM files the environment names.
#pragma once

#include "pluginframework/plugin.h"

namespace plugintest {

// A provider that reads the certificate chain, the private key and the client CA from the PEM
// files named by TEST_TLS_CERT, TEST_TLS_KEY and TEST_TLS_CLIENT_CA (an unset name reads as
// empty), and requires and verifies client certificates.
plugin::TLSProviderFunc TLSFromEnvironment();

}  // namespace plugintest
