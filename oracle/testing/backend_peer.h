// What the backend's tests reach inside an `Oracle` beyond its contract: the producers it runs
// on. Tests take the producer's lock through `Producer(b).mutex()` when they read its state or
// hold the backend still.
#pragma once

#include "dbhelper/connutil/connutil.h"
#include "oracle/creds.h"
#include "oracle/oracle.h"

namespace oracle::testing {

class BackendPeer {
 public:
  static connutil::SQLConnectionProducer& Producer(Oracle& backend) { return *backend.producer_; }
  static oracleCredentialsProducer& Credentials(Oracle& backend) { return *backend.credentials_; }
};

}  // namespace oracle::testing
