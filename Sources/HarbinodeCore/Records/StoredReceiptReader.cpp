#include "HarbinodeCore/Records/StoredReceiptReader.hpp"

#include "HarbinodePlatform/Values/Encoding.hpp"
#include "HarbinodePlatform/Values/Uuid.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

namespace harbinode {

namespace {

// Reads the writer's own form and nothing else: every literal byte is compared, every value must be the one the
// writer would make of what was read (upper-case UUIDs, padded base64, whole-second dates).
class ReceiptBytes {
public:
    explicit ReceiptBytes(std::string_view text) : text_(text) {}

    bool atEnd() const { return at_ == text_.size(); }

    bool take(std::string_view literal) {
        if (text_.size() - at_ < literal.size() || std::memcmp(text_.data() + at_, literal.data(), literal.size()) != 0)
            return false;
        at_ += literal.size();
        return true;
    }

    // A line break, `indent` spaces, the key in quotes and " : ": how the writer starts a member.
    // Nothing is taken when the member is another.
    bool key(std::string_view name, std::size_t indent) {
        const std::size_t start = at_;
        if (take("\n") && spaces(indent) && take("\"") && take(name) && take("\" : ")) return true;
        at_ = start;
        return false;
    }

    bool text(std::string& out) {
        out.clear();
        if (!take("\"")) return false;
        // Plain pointers: this loop sees every byte of a hundred megabytes, in unoptimised test builds too.
        const char* const begin = text_.data();
        const char* const end = begin + text_.size();
        const char* run = begin + at_;
        const char* p = run;
        while (p < end) {
            const auto c = static_cast<unsigned char>(*p);
            if (c == '"') {
                out.append(run, static_cast<std::size_t>(p - run));
                at_ = static_cast<std::size_t>(p - begin) + 1;
                return true;
            }
            if (c >= 0x20 && c < 0x80 && c != '\\' && c != '/') {
                ++p;
                continue;
            }
            out.append(run, static_cast<std::size_t>(p - run));
            at_ = static_cast<std::size_t>(p - begin);
            if (c == '\\') {
                if (!escape(out)) return false;
            } else if (c >= 0x80) {
                const std::size_t from = at_;
                if (!utf8Sequence()) return false;
                out.append(begin + from, at_ - from);
            } else {
                return false;  // the writer escapes these; raw, they are not its bytes (or not JSON at all)
            }
            run = p = begin + at_;
        }
        return false;
    }

    bool boolean(bool& out) {
        if (take("true")) return out = true, true;
        if (take("false")) return out = false, true;
        return false;
    }

    bool uuid(Uuid& out) {
        std::string value;
        if (!text(value)) return false;
        // Written in upper case; the parser takes either.
        if (std::any_of(value.begin(), value.end(), [](char c) { return c >= 'a' && c <= 'f'; })) return false;
        const auto parsed = Uuid::parse(value);
        if (!parsed) return false;
        out = *parsed;
        return true;
    }

    bool date(Timestamp& out) {
        std::string value;
        if (!text(value)) return false;
        const auto parsed = parseISO8601(value);
        if (!parsed || formatISO8601(*parsed) != value) return false;
        out = *parsed;
        return true;
    }

    bool base64(Bytes& out) {
        std::string value;
        if (!text(value)) return false;
        // The decoder takes only the padded form with zero fill that the encoder makes.
        auto decoded = base64Decode(value);
        if (!decoded) return false;
        out = std::move(*decoded);
        return true;
    }

    // "[]", or each line at `indent` + 2 and the closing bracket at `indent`.
    bool lines(std::vector<std::string>& out, std::size_t indent) {
        if (take("[]")) return true;
        if (!take("[")) return false;
        do {
            std::string line;
            if (!(take("\n") && spaces(indent + 2) && text(line))) return false;
            out.push_back(std::move(line));
        } while (take(","));
        return take("\n") && spaces(indent) && take("]");
    }

    bool close(std::string_view bracket, std::size_t indent) { return take("\n") && spaces(indent) && take(bracket); }

private:
    bool spaces(std::size_t count) {
        if (at_ + count > text_.size()) return false;
        for (std::size_t i = 0; i < count; ++i)
            if (text_[at_ + i] != ' ') return false;
        at_ += count;
        return true;
    }

    // The escapes the writer makes: \" \\ \/ \b \f \n \r \t, and \u00xx (lower-case hex) for the other control
    // characters.
    bool escape(std::string& out) {
        if (at_ + 1 >= text_.size()) return false;
        const char kind = text_[at_ + 1];
        at_ += 2;
        switch (kind) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': break;
        default: return false;
        }
        if (at_ + 4 > text_.size() || text_[at_] != '0' || text_[at_ + 1] != '0') return false;
        const int high = hexDigit(text_[at_ + 2]);
        const int low = hexDigit(text_[at_ + 3]);
        if (high < 0 || high > 1 || low < 0) return false;
        const char c = static_cast<char>(high * 16 + low);
        if (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') return false;  // written short
        out.push_back(c);
        at_ += 4;
        return true;
    }

    static int hexDigit(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;  // upper case is not the writer's
    }

    // One well-formed UTF-8 sequence of two to four bytes, as the JSON parser accepts them: no overlong forms, no
    // surrogates, nothing past U+10FFFF.
    bool utf8Sequence() {
        const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text_[at_ + i]); };
        const unsigned char lead = byte(0);
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's range
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (at_ + length > text_.size()) return false;
        if (byte(1) < low || byte(1) > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if (byte(i) < 0x80 || byte(i) > 0xBF) return false;
        at_ += length;
        return true;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

std::optional<StoredReceiptRecord> readStoredReceiptRecord(std::string_view element) {
    // An element of the array sits at depth 1: its members at 4 spaces, the receipt's members at 8.
    ReceiptBytes in(element);
    std::string idempotencyKey;
    Timestamp savedAt = 0;
    if (!(in.take("{") && in.key("idempotencyKey", 4) && in.text(idempotencyKey) && in.take(",") &&
          in.key("savedAt", 4) && in.date(savedAt) && in.take(",") && in.key("value", 4) && in.take("{") &&
          in.key("receipt", 6) && in.take("{")))
        return std::nullopt;

    std::optional<Uuid> agentRequestID;
    if (in.key("agentRequestID", 8)) {
        Uuid id;
        if (!(in.uuid(id) && in.take(","))) return std::nullopt;
        agentRequestID = id;
    }
    std::optional<std::string> commit;
    if (in.key("commit", 8)) {
        std::string value;
        if (!(in.text(value) && in.take(","))) return std::nullopt;
        commit = std::move(value);
    }
    std::vector<std::string> detail;
    Timestamp finishedAt = 0;
    Uuid id;
    std::string message, sourceMacID;
    if (!(in.key("detail", 8) && in.lines(detail, 8) && in.take(",") && in.key("finishedAt", 8) &&
          in.date(finishedAt) && in.take(",") && in.key("id", 8) && in.uuid(id) && in.take(",") &&
          in.key("message", 8) && in.text(message) && in.take(",") && in.key("sourceMacID", 8) &&
          in.text(sourceMacID) && in.take(",")))
        return std::nullopt;
    std::optional<Uuid> standingRuleID;
    if (in.key("standingRuleID", 8)) {
        Uuid rule;
        if (!(in.uuid(rule) && in.take(","))) return std::nullopt;
        standingRuleID = rule;
    }
    bool succeeded = false;
    std::string targetMacName, title;
    Bytes signature, signerPublicKey;
    if (!(in.key("succeeded", 8) && in.boolean(succeeded) && in.take(",") && in.key("targetMacName", 8) &&
          in.text(targetMacName) && in.take(",") && in.key("title", 8) && in.text(title) && in.close("}", 6) &&
          in.take(",") && in.key("signature", 6) && in.base64(signature) && in.take(",") &&
          in.key("signerPublicKey", 6) && in.base64(signerPublicKey) && in.close("}", 4) && in.close("}", 2) &&
          in.atEnd()))
        return std::nullopt;

    JobReceipt receipt(id, std::move(title), std::move(sourceMacID), std::move(targetMacName), std::move(commit),
                       succeeded, std::move(message), std::move(detail), finishedAt, agentRequestID, standingRuleID);
    return StoredReceiptRecord{std::move(idempotencyKey),
                               SignedJobReceipt(std::move(receipt), std::move(signerPublicKey), std::move(signature)),
                               savedAt};
}

}  // namespace harbinode
