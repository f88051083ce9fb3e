// Every file the app and the command line read from the data folder or the inbox, with whatever an outside
// agent of the same user (or another user) could put at its name: each read ends at once, nothing outside the
// data folder is read or written (but what a link of the owner's own leads to), and the unreadable file means
// what it means for that file: absent in the inbox, the file's own answer for a setting; for a store, set aside
// with its bytes kept when it is not a file, left as it is (and never written over) when it is a file too large to
// read. A store is read whoever owns it, unless what it holds decides whom to trust.
#include "HarbinodeApp/Model/RememberedProjects.hpp"
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"
#include "HarbinodeCore/Capabilities/CapabilityApproval.hpp"
#include "HarbinodeCore/Fleet/NodeRegistry.hpp"
#include "HarbinodeCore/Inbox/AgentJobInbox.hpp"
#include "HarbinodeCore/Inbox/AgentJobWaiter.hpp"
#include "HarbinodeCore/PhoneLink/PhonesStore.hpp"
#include "HarbinodeCore/Records/ReceiptStore.hpp"
#include "HarbinodeCore/Transport/NodeConnection.hpp"
#include "HarbinodeLink/RelayPairing.hpp"
#include "HarbinodePlatform/Values/Crypto.hpp"
#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodeAppTests/Views/ViewFixture.hpp"
#include "Support/ScratchFolder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace harbinode {
namespace {

namespace fs = std::filesystem;
using testing::folderEntries;
using testing::readWholeFile;
using testing::ScratchFolder;
using testing::writeWholeFile;

const Timestamp kNow = 1'800'000'000;

// What is put at the file's name.
enum class Entry { fifo, linkToZero, linkElsewhere, folder, overBound, otherOwner };

const char* describe(Entry entry) {
    switch (entry) {
    case Entry::fifo: return "a FIFO";
    case Entry::linkToZero: return "a link to /dev/zero";
    case Entry::linkElsewhere: return "a link to a readable file elsewhere";
    case Entry::folder: return "a folder";
    case Entry::overBound: return "a file one byte over its bound";
    case Entry::otherOwner: return "a file of another owner";
    }
    return "";
}

struct Home {
    ScratchFolder scratch;
    std::string data = scratch.file("home/.harbinode");
    std::string elsewhere = scratch.file("elsewhere");
    Home() {
        fs::create_directories(data);
        fs::create_directories(elsewhere);
    }
};

// One file the programs read: where it lies, what a good one holds, how the program reads it, and how an
// unreadable one shows.
struct Reader {
    const char* name;
    std::function<std::string(const Home&)> path;
    std::function<std::string(const Home&)> goodContents;
    std::size_t bound;
    bool linksRefused;  // the inbox
    enum class Unreadable { absent, setAside, itsOwnAnswer } unreadable;
    // Reads as the program does; true when it read the good contents, false when it met the file as unreadable.
    std::function<bool(const Home&)> read;
    // For a store that sets a bad file aside only when it writes: that write.
    std::function<void(const Home&)> write = nullptr;
    // What must be in place besides the file (untimed).
    std::function<void(const Home&)> prepare = nullptr;
    bool anyOwner = false;  // a store whose contents grant no trust: read whoever owns it
};

AgentJobRequest openRequest(const Uuid& id) {
    return AgentJobRequest(id, AgentJobRequest::Action::observePanes, std::nullopt, std::nullopt, "codex", std::nullopt,
                           kNow - 10);
}

const Uuid kRequestID = *Uuid::parse("6F9619FF-8B86-D011-B42D-00C04FC964FF");
const Bytes kKey(32, 7);

// The text of a file as the project's own code writes it.
std::string madeBy(const Home& home, const std::function<void(const std::string& file)>& write) {
    const std::string file = home.scratch.file("made.json");
    write(file);
    const std::string text = readWholeFile(file);
    fs::remove(file);
    return text;
}

std::vector<Reader> readers() {
    const auto inbox = [](const Home& home) { return AgentJobInbox::standard(home.data); };
    const SignedJobReceipt receipt(testing::receiptWith(true, {"passed"}),
                                   CapabilityApprovalSigner(Ed25519PrivateKey::fromRaw(kKey)));
    return {
        {"inbox request", [](const Home& h) { return h.data + "/agent-jobs/requests/" + kRequestID.upperString() + ".json"; },
         [](const Home&) { return AgentJobInbox::encode(openRequest(kRequestID).toJson(DateForm::iso8601)); },
         kInboxFileLimit, true, Reader::Unreadable::absent,
         [inbox](const Home& h) { return inbox(h).open(kNow).size() == 1; }},
        {"inbox outcome", [](const Home& h) { return h.data + "/agent-jobs/outcomes/" + kRequestID.upperString() + ".json"; },
         [](const Home&) { return AgentJobInbox::encode(AgentJobOutcome::declined("no").toJson()); },
         kInboxFileLimit, true, Reader::Unreadable::absent,
         [inbox](const Home& h) {
             // A request is open beside it; an unreadable answer counts as none.
             const bool answered = inbox(h).outcome(kRequestID).has_value();
             EXPECT_EQ(inbox(h).isOpen(kRequestID, kNow), !answered);
             return answered;
         },
         nullptr, [inbox](const Home& h) { inbox(h).submit(openRequest(kRequestID)); }},
        {"targets.json", [](const Home& h) { return h.data + "/targets.json"; },
         [](const Home& h) {
             return madeBy(h, [](const std::string& file) {
                 PersistentNodeRegistry(file).registerNode(Node("studio", "Studio", "ana@studio", WorkRole::builder, {}));
             });
         },
         kStoredFileLimit, false, Reader::Unreadable::setAside,
         [](const Home& h) { return PersistentNodeRegistry(h.data + "/targets.json").allNodes().size() == 1; },
         [](const Home& h) {
             try {
                 PersistentNodeRegistry(h.data + "/targets.json")
                     .registerNode(Node("mini", "Mini", "ana@mini", WorkRole::builder, {}));
             } catch (const FileError&) {
                 // Refused while a file it could not read stands there.
             }
         },
         nullptr, true},
        {"signed-receipts.json", [](const Home& h) { return h.data + "/signed-receipts.json"; },
         [receipt](const Home& h) {
             return madeBy(h, [&](const std::string& file) { SignedReceiptStore(file, [] { return kNow; }).save(receipt, "K"); });
         },
         kStoredFileLimit, false, Reader::Unreadable::setAside,
         [](const Home& h) {
             return SignedReceiptStore(h.data + "/signed-receipts.json", [] { return kNow; }).all().size() == 1;
         },
         [receipt](const Home& h) {
             try {
                 SignedReceiptStore(h.data + "/signed-receipts.json", [] { return kNow; }).save(receipt, "NEW");
             } catch (const FileError&) {
                 // Refused while a file it could not read stands there.
             }
         },
         nullptr, true},
        {"phones.json", [](const Home& h) { return h.data + "/phones.json"; },
         [](const Home&) {
             Json phones = Json::array();
             phones.push_back(PairedPhone{"phone-a", "Ana's phone", kKey, std::string(43, 'P')}.toJson());
             return writeJson(phones, kStoredFile);
         },
         kStoredFileLimit, false, Reader::Unreadable::setAside,
         [](const Home& h) { return PhonesStore(h.data).all().size() == 1; },
         // Only adding a phone replaces the file, so that is where a bad one is set aside.
         [](const Home& h) {
             try {
                 PhonesStore(h.data).add(PairedPhone{"phone-b", "Bo's phone", kKey, std::string(43, 'Q')});
             } catch (const FileError&) {
                 // Refused while a file it could not read stands there.
             }
         }},
        {"projects.json", [](const Home& h) { return h.data + "/projects.json"; },
         [](const Home& h) {
             fs::create_directories(h.elsewhere + "/atlas/.git");
             return writeJson(Json::array({h.elsewhere + "/atlas"}), kStoredFile);
         },
         kStoredFileLimit, false, Reader::Unreadable::setAside,
         [](const Home& h) { return RememberedProjects::list(h.data).size() == 1; },
         [](const Home& h) { RememberedProjects::remember(h.data, "/src/shop"); }, nullptr, true},
        {"relay-host", [](const Home& h) { return h.data + "/relay-host"; },
         [](const Home&) { return "relay.example.org\n"; }, kOneLineFileLimit, false, Reader::Unreadable::itsOwnAnswer,
         [](const Home& h) {
             const std::string host = relayHostInDataFolder(h.data);
             EXPECT_TRUE(host == "relay.example.org" || host == "localhost") << host;
             return host == "relay.example.org";
         }},
        {"self-id", [](const Home& h) { return h.data + "/self-id"; }, [](const Home&) { return "studio\n"; },
         kOneLineFileLimit, false, Reader::Unreadable::itsOwnAnswer,
         [](const Home& h) {
             const std::string id = NodeConnection::localNodeID(h.data);
             EXPECT_TRUE(id == "studio" || id == "mac-a") << id;
             return id == "studio";
         }},
        {"dev-approval.key", [](const Home& h) { return h.data + "/dev-approval.key"; },
         [](const Home&) { return stringOf(kKey); }, kOneLineFileLimit, false, Reader::Unreadable::itsOwnAnswer,
         [](const Home& h) {
             try {
                 const auto signer = FileApprovalIdentityStore(h.data + "/dev-approval.key").signer();
                 return signer.privateKeyRepresentation() == kKey;
             } catch (const FileError&) {
                 return false;  // never replaced by a new key
             }
         }},
        {"receipt-signer.pub", [](const Home& h) { return AgentJobInbox::receiptSignerKeyPath(h.data); },
         [](const Home&) { return base64Encode(CapabilityApprovalSigner(Ed25519PrivateKey::fromRaw(kKey)).publicKeyRepresentation()); },
         kOneLineFileLimit, false, Reader::Unreadable::itsOwnAnswer,
         [](const Home& h) { return receiptVerifierFromFile(AgentJobInbox::receiptSignerKeyPath(h.data)).has_value(); }},
    };
}

// Makes the entry; false when this machine cannot (another owner needs root).
bool make(Entry entry, const Reader& reader, const Home& home, const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    switch (entry) {
    case Entry::fifo:
        return ::mkfifo(path.c_str(), 0600) == 0;
    case Entry::linkToZero:
        fs::create_symlink("/dev/zero", path);
        return true;
    case Entry::linkElsewhere:
        writeWholeFile(home.elsewhere + "/file", reader.goodContents(home));
        fs::create_symlink(home.elsewhere + "/file", path);
        return true;
    case Entry::folder:
        return fs::create_directory(path);
    case Entry::overBound: {
        // The good contents, padded with white space that every one of these readers would skip; a store's bound
        // is a gigabyte, so its padding is a hole in a sparse file (NUL bytes, which no reader could skip).
        std::string text = reader.goodContents(home);
        if (reader.bound > kDocumentFileLimit) {
            writeWholeFile(path, text);
            fs::resize_file(path, reader.bound + 1);
            return true;
        }
        text.append(reader.bound + 1 - text.size(), '\n');
        writeWholeFile(path, text);
        return true;
    }
    case Entry::otherOwner:
        writeWholeFile(path, reader.goodContents(home));
        return ::geteuid() == 0 && ::chown(path.c_str(), 65534, 65534) == 0;
    }
    return false;
}

// What stands at `path` now, enough to tell that it was kept as it was.
std::string fingerprint(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return "nothing";
    std::string text = std::to_string(info.st_mode & S_IFMT) + ":" + std::to_string(info.st_uid) + ":" +
                       std::to_string(info.st_ino);
    if (S_ISLNK(info.st_mode)) text += ":" + fs::read_symlink(path).string();
    if (S_ISREG(info.st_mode)) text += ":" + std::to_string(info.st_size);
    return text;
}

TEST(DataFolderFiles, EveryReaderAnswersAtOnceWithItsOwnUnreadableBehaviour) {
    for (const Reader& reader : readers()) {
        for (Entry entry : {Entry::fifo, Entry::linkToZero, Entry::linkElsewhere, Entry::folder, Entry::overBound,
                            Entry::otherOwner}) {
            SCOPED_TRACE(std::string(reader.name) + " as " + describe(entry));
            Home home;
            const std::string path = reader.path(home);
            if (!make(entry, reader, home, path)) {
                std::cout << "skipped: " << reader.name << " as " << describe(entry) << " (needs root)\n";
                continue;
            }
            if (reader.prepare) reader.prepare(home);
            const std::string before = fingerprint(path);
            const auto elsewhereBefore = folderEntries(home.elsewhere);

            const auto started = std::chrono::steady_clock::now();
            const bool read = reader.read(home);
            EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
            if (reader.write && !read) reader.write(home);

            // Only a link of the owner's own to a regular file of the owner's leads anywhere; a store that grants
            // no trust is read whoever owns it.
            const bool readable = (entry == Entry::linkElsewhere && !reader.linksRefused) ||
                                  (entry == Entry::otherOwner && reader.anyOwner);
            EXPECT_EQ(read, readable);
            EXPECT_EQ(folderEntries(home.elsewhere), elsewhereBefore) << "nothing written outside the data folder";
            if (entry == Entry::linkElsewhere) {
                EXPECT_EQ(readWholeFile(home.elsewhere + "/file"), reader.goodContents(home));
            }
            // A regular file the store could not read whole may hold the owner's data: it stays where it is, as
            // it is, and nothing is written in its place.
            const bool leftAsItIs = entry == Entry::overBound || entry == Entry::otherOwner;
            if (readable || reader.unreadable != Reader::Unreadable::setAside || leftAsItIs) {
                EXPECT_EQ(fingerprint(path), before);
                for (const std::string& found : folderEntries(fs::path(path).parent_path().string()))
                    EXPECT_FALSE(found.starts_with(fs::path(path).filename().string() + ".unreadable-")) << found;
                continue;
            }
            // Set aside with its bytes kept: renamed, never opened or replaced.
            const std::string folder = fs::path(path).parent_path().string();
            const std::string name = fs::path(path).filename().string();
            std::optional<std::string> aside;
            for (const std::string& found : folderEntries(folder))
                if (found.starts_with(name + ".unreadable-")) aside = folder + "/" + found;
            ASSERT_TRUE(aside);
            EXPECT_EQ(fingerprint(*aside), before);
        }
    }
}

}  // namespace
}  // namespace harbinode
