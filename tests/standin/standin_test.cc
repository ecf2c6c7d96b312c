#include <gtest/gtest.h>
TEST(Standin, Placeholder) {}
