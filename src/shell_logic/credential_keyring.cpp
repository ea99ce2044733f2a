/*
 * Reads and writes one secret through libsecret's blocking calls, each bounded by a time limit.
 * Every read or write creates its own Deadline, whose watcher thread cancels the call when the
 * limit passes, and to_error then turns the outcome into a KeyringError. The keyring object holds
 * nothing but the limit, so calls share no state through it.
 */
#include "shell_logic/credential_keyring.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace mirrowdale::shell_logic {

namespace {

const SecretSchema* credential_schema() {
    // Entries are matched by their two attributes only, whatever schema name wrote them.
    static const SecretSchema schema = {
        "com.mirrowdale.app.Credentials",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

// Cancels a D-Bus exchange that overruns its limit (a keyring waiting for a prompt nobody sees).
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        // Started in the constructor's body, when the mutex, the condition variable and the flag
        // the thread uses already exist.
        watcher_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            // The predicate is checked before sleeping, so a destructor that finishes first is
            // still noticed, and a spurious wake does not cancel early.
            if (!wake_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        // The watcher uses this object's members and the cancellable, so it has to end before
        // either is released.
        watcher_.join();
        g_object_unref(cancellable_);
    }
    GCancellable* get() const { return cancellable_; }
    bool expired() const { return g_cancellable_is_cancelled(cancellable_) != 0; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watcher_;
};

// Takes ownership of `error` and frees it, so callers must not touch it afterwards; null is
// accepted.
KeyringError to_error(GError* error, const Deadline& deadline) {
    KeyringError out;
    // Checked first because a cancelled call reports an ordinary G_IO_ERROR, whose text would not
    // tell that the time ran out.
    if (deadline.expired()) {
        out.kind = KeyringError::Kind::Unavailable;
        out.text = "the Secret Service did not answer in time";
    } else {
        // D-Bus and I/O errors mean the service was not reached; errors of other domains count as
        // its own refusal.
        const bool unreachable = error != nullptr && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
        out.kind = unreachable ? KeyringError::Kind::Unavailable : KeyringError::Kind::Failed;
        out.text = error != nullptr && error->message != nullptr ? error->message : "unknown keyring error";
    }
    if (error != nullptr) g_error_free(error);
    return out;
}

class SecretServiceKeyring final : public CredentialKeyring {
public:
    explicit SecretServiceKeyring(std::chrono::milliseconds limit) : limit_(limit) {}

    std::expected<std::optional<std::string>, KeyringError> read() override {
        Deadline deadline(limit_);
        GError* error = nullptr;
        gchar* secret = secret_password_lookup_sync(credential_schema(), deadline.get(), &error, "service",
                                                    kKeyringService.data(), "username", kKeyringUser.data(), nullptr);
        // A null secret without an error normally means no entry. When the deadline has expired it
        // is reported as a time-out, so that a caller does not mistake it for an empty keyring. A
        // secret that did arrive is kept even if the limit passed meanwhile.
        if (error != nullptr || (secret == nullptr && deadline.expired())) return std::unexpected(to_error(error, deadline));
        if (secret == nullptr) return std::optional<std::string>{};
        std::string value(secret);
        // libsecret's own release function, which clears the memory before freeing it.
        secret_password_free(secret);
        return std::optional<std::string>(std::move(value));
    }

    std::expected<void, KeyringError> write(const std::string& secret) override {
        Deadline deadline(limit_);
        GError* error = nullptr;
        gboolean stored = secret_password_store_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                                     "Mirrowdale paired-server credentials", secret.c_str(),
                                                     deadline.get(), &error, "service", kKeyringService.data(),
                                                     "username", kKeyringUser.data(), nullptr);
        // A call that stored the secret counts as a success even if the deadline expires just
        // afterwards; a failure without a GError still gets a text from to_error.
        if (!stored || error != nullptr) return std::unexpected(to_error(error, deadline));
        return {};
    }

private:
    std::chrono::milliseconds limit_;
};

}  // namespace

std::shared_ptr<CredentialKeyring> secret_service_keyring(std::chrono::milliseconds limit) {
    return std::make_shared<SecretServiceKeyring>(limit);
}

}  // namespace mirrowdale::shell_logic
