// The polkit policy file that the install step puts in place must name the action the app asks for.
#include "HarbinodePlatform/Desktop/OwnerAuthenticator.hpp"
#include "Support/ScratchFolder.hpp"

#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <map>

namespace harbinode {
namespace {

// Reads the policy file from the source tree as a stream of XML tokens, gathering the id of each
// action element and the name and text of each element inside defaults. A flag marks when the
// reader is within defaults. Both collections are compared whole, so an extra action or a missing
// default fails as surely as a wrong value.
TEST(OwnerApprovalPolicy, DeclaresOurActionAskingTheOwnerEveryTime) {
    const std::string text =
        testing::readWholeFile(std::string(HARBINODE_SOURCE_DIR) + "/Sources/HarbinodeApp/Resources/com.quarn.harbinode.policy");
    QXmlStreamReader xml(QByteArray::fromStdString(text));
    std::vector<std::string> actions;
    std::map<std::string, std::string> defaults;
    bool inDefaults = false;
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement() && xml.name() == QStringLiteral("action"))
            actions.push_back(xml.attributes().value(QStringLiteral("id")).toString().toStdString());
        else if (xml.isStartElement() && xml.name() == QStringLiteral("defaults"))
            inDefaults = true;
        else if (xml.isEndElement() && xml.name() == QStringLiteral("defaults"))
            inDefaults = false;
        else if (inDefaults && xml.isStartElement()) {
            // The name is copied first, because readElementText moves the reader on to the end
            // tag.
            const std::string name = xml.name().toString().toStdString();
            defaults[name] = xml.readElementText().toStdString();
        }
    }
    // atEnd() is also true after a parse error, so a broken file could end the loop early with
    // partial results.
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(actions, std::vector<std::string>{kOwnerApprovalAction});
    // auth_self, never a kept authorization: each approval asks again.
    EXPECT_EQ(defaults, (std::map<std::string, std::string>{
                            {"allow_any", "auth_self"}, {"allow_inactive", "auth_self"}, {"allow_active", "auth_self"}}));
}

}  // namespace
}  // namespace harbinode
