#include "config/instance_name.h"

#include <gtest/gtest.h>

#include <string>

namespace certpull::runner {
namespace {

TEST(InstanceName, OneRuleForFilesUnitsAndTheRole) {
    const std::string longest(maxInstanceNameBytes, 'a');
    for (const std::string& name :
         {std::string("www.example.org"), std::string("a-b_c:d"), std::string("X1"),
          std::string("-x"), std::string("clients"), longest}) {
        EXPECT_TRUE(isInstanceName(name)) << name;
    }
    // A unit cannot name it, --all would pass over it, or it is the host-wide setting.
    for (const std::string& name : {std::string(""), std::string("with space"), std::string("ü"),
                                    std::string("a@b"), std::string("a/b"), std::string("a\nb"),
                                    std::string(".hidden"), std::string("client"), longest + "a"}) {
        EXPECT_FALSE(isInstanceName(name)) << name;
    }
}

}  // namespace
}  // namespace certpull::runner
