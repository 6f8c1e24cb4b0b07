/*
 * Builds the dotted name and the hash by which a destination is addressed, and passes its
 * encryption on to its identity. The constructor checks that type, direction and identity fit
 * together, then derives name, name hash and address in that order, each from the one before.
 * encrypt and decrypt rely on those checks when they use the identity without testing it.
 */
#include "rns/destination.hpp"

#include "rns/crypto.hpp"

namespace rns {

// "chat" with the aspects "room" and "one" gives "chat.room.one". Dots are refused inside the
// parts, because {"a.b"} and {"a", "b"} would otherwise give the same name and hash.
std::string expand_name(std::string_view app_name, const std::vector<std::string>& aspects) {
  if (app_name.empty()) throw DestinationError("a destination needs an application name");
  if (app_name.find('.') != std::string_view::npos) throw DestinationError("dots can't be used in app names");
  std::string name(app_name);
  for (const std::string& aspect : aspects) {
    if (aspect.find('.') != std::string::npos) throw DestinationError("dots can't be used in aspects");
    name += '.';
    name += aspect;
  }
  return name;
}

// Keeps the first kNameHashLength bytes of the SHA-256 of the name.
Bytes name_hash(std::string_view full_name) {
  Bytes h = crypto::sha256(to_bytes(full_name));
  h.resize(kNameHashLength);
  return h;
}

// Hashes the short name hash, followed by the identity hash if there is one, so the same name
// gives a different address for each identity.
Bytes destination_hash(ByteView name_hash_bytes, std::optional<ByteView> identity_hash) {
  if (!identity_hash) return crypto::truncated_hash(name_hash_bytes);
  return crypto::truncated_hash(concat(name_hash_bytes, *identity_hash));
}

Bytes destination_hash(std::string_view app_name, const std::vector<std::string>& aspects, const Identity* identity) {
  const Bytes nh = name_hash(expand_name(app_name, aspects));
  if (!identity) return destination_hash(nh, std::nullopt);
  return destination_hash(nh, ByteView(identity->hash()));
}

Destination::Destination(std::optional<Identity> identity, Direction direction, DestinationType type,
                         std::string app_name, std::vector<std::string> aspects)
    : identity_(std::move(identity)), direction_(direction), type_(type) {
  // The checks run before any hashing, so a refused combination throws before the name is looked
  // at.
  if (type == DestinationType::Link) throw DestinationError("link destinations are made by links");
  if (type == DestinationType::Single) {
    // Sending needs just the public key, so an outgoing destination may hold an identity without
    // its private half.
    if (!identity_) throw DestinationError("a SINGLE destination needs an identity");
    if (direction == Direction::In && !identity_->has_private_key())
      throw DestinationError("an IN destination needs an identity with its private key");
  } else if (identity_) {
    throw DestinationError("only SINGLE destinations have an identity");
  }
  name_ = expand_name(app_name, aspects);
  name_hash_ = rns::name_hash(name_);
  hash_ = identity_ ? destination_hash(name_hash_, ByteView(identity_->hash())) : destination_hash(name_hash_, std::nullopt);
}

// The identity's hash is appended for display; the stored name and the name hash leave it out.
std::string Destination::display_name() const { return identity_ ? name_ + "." + identity_->hexhash() : name_; }

// Plain destinations return the bytes unencrypted and ignore the ratchet key.
Bytes Destination::encrypt(ByteView plaintext, std::optional<ByteView> ratchet_public) const {
  switch (type_) {
    case DestinationType::Plain: return Bytes(plaintext.begin(), plaintext.end());
    case DestinationType::Single: return identity_->encrypt(plaintext, ratchet_public);
    default: throw DestinationError("this destination type encrypts in another layer");
  }
}

// An unsupported type gives nullopt here, where encrypt throws.
std::optional<Bytes> Destination::decrypt(ByteView ciphertext) const {
  switch (type_) {
    case DestinationType::Plain: return Bytes(ciphertext.begin(), ciphertext.end());
    case DestinationType::Single: return identity_->decrypt(ciphertext);
    default: return std::nullopt;
  }
}

}  // namespace rns
