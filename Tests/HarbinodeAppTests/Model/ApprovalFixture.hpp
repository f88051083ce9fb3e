#pragma once
// The model fixture with what approvals need at hand: approving and answering the owner's question, the
// receipts on disk, and agent requests filed in the inbox.
#include "HarbinodeApp/Services/OwnerSigningKey.hpp"
#include "HarbinodeApp/Services/ReceiptPDF.hpp"
#include "HarbinodeAppTests/Model/ModelFixture.hpp"
#include "HarbinodeCore/Capabilities/ApprovalKeychain.hpp"

namespace harbinode::testing {

// A secret store that answers every call with one status, as a locked or missing keyring does.
class FailingSecretStore final : public SecretStore {
public:
    explicit FailingSecretStore(SecretStatus::Kind kind = SecretStatus::Kind::unavailable) : kind_(kind) {}
    SecretLookup find(const std::string&, const std::string&) override { return SecretLookup{{kind_, 0}, {}}; }
    SecretStatus add(const std::string&, const std::string&, const Bytes&) override { return {kind_, 0}; }
    SecretStatus update(const std::string&, const std::string&, const Bytes&) override { return {kind_, 0}; }
    SecretStatus remove(const std::string&, const std::string&) override { return {kind_, 0}; }

private:
    SecretStatus::Kind kind_;
};

class ApprovalFixture : public ModelFixture {
protected:
    // Starts an approval; the owner answers `answer` when asked. True once the approval is over (bounded).
    bool approve(std::optional<Uuid> phoneApproved = std::nullopt,
                 OwnerAuthentication answer = OwnerAuthentication::confirmed) {
        bool over = false;
        model->approve(phoneApproved, [&over] { over = true; });
        if (!phoneApproved && !over) authenticator->answer(answer);
        return runEventsUntil([&] { return over; }, approvalLimit);
    }
    // How long a run may take: scripted workers answer at once, a real build takes minutes.
    std::chrono::milliseconds approvalLimit = std::chrono::seconds(30);

    // The receipts in signed-receipts.json, in the order saved.
    std::vector<SignedJobReceipt> savedReceipts() const {
        std::vector<SignedJobReceipt> saved;
        const SignedReceiptStore store(data + "/signed-receipts.json", [c = clock] { return c->now(); });
        for (const auto& record : store.all()) saved.push_back(record.value());
        return saved;
    }

    // The key receipts are signed with: the one the model made (or found) in the secret store.
    Bytes ownerPublicKey() {
        return ApprovalKeychainStore(OwnerSigningKey::kService, secrets)
            .signer(OwnerSigningKey::kAccount)
            .publicKeyRepresentation();
    }

    AgentJobInbox inbox() const { return AgentJobInbox::standard(data); }
    // Files a request of an agent named "coder", `secondsAgo` before the model's clock.
    AgentJobRequest file(AgentJobRequest::Action action, std::optional<std::string> project,
                         std::optional<std::string> mac, double secondsAgo = 1) {
        AgentJobRequest request(Uuid::random(), action, std::move(project), std::move(mac), "coder", std::nullopt,
                                clock->now() - secondsAgo);
        inbox().submit(request);
        return request;
    }
    bool pass() {
        return wait([&](auto done) { model->runAgentRequestPass(done); });
    }
};

}  // namespace harbinode::testing
