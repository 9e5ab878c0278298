// Names the instances of a parameterised test after the `name` field of their
// case, so that test listings say which case failed:
//   INSTANTIATE_TEST_SUITE_P(Cases, SomeTest, ::testing::ValuesIn(kCases), CaseName());
#ifndef PXWALL_TESTS_CASE_NAME_H
#define PXWALL_TESTS_CASE_NAME_H

#include <string>

#include <gtest/gtest.h>

namespace rgb_matrix {

struct CaseName {
  template <typename Case>
  std::string operator()(const ::testing::TestParamInfo<Case> &info) const {
    return info.param.name;
  }
};

}  // namespace rgb_matrix

#endif  // PXWALL_TESTS_CASE_NAME_H
