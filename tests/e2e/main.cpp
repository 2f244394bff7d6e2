// End-to-end test programs run in a network namespace of their own, so that
// the service's fixed port 9090 is never shared with anything else.
#include <gtest/gtest.h>

#include "service_process.hpp"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  camstream::e2e::enterPrivateNetwork();
  return RUN_ALL_TESTS();
}
