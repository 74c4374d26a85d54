#!/bin/sh
# Makes the fixed key-proof vector of account_proof_test.cc with the openssl command
# alone (OpenSSL 3.0), independently of the code under test:
#   identity secret 01 02 … 20, server secret 21 22 … 40,
#   purpose "relay-key", challenge "c-0123456789".
# Printed: the server's public key (hex), the identity's public key (hex) and
# the MAC in unpadded base64url. Generated here; no outside source or licence.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
id=$(python3 -c "print(''.join('%02x' % i for i in range(1, 33)))")
srv=$(python3 -c "print(''.join('%02x' % i for i in range(33, 65)))")
for n in id srv; do
  eval "hex=\$$n"
  # A PKCS#8 X25519 private key is this DER prefix and the 32 raw bytes.
  echo "302e020100300506032b656e04220420$hex" | xxd -r -p > "$n.der"
  openssl pkey -inform DER -in "$n.der" -out "$n.pem"
  openssl pkey -in "$n.pem" -pubout -out "${n}_pub.pem"
done
openssl pkeyutl -derive -inkey id.pem -peerkey srv_pub.pem -out shared.bin
id_pub=$(openssl pkey -in id.pem -pubout -outform DER | tail -c 32 | xxd -p -c 64)
srv_pub=$(openssl pkey -in srv.pem -pubout -outform DER | tail -c 32 | xxd -p -c 64)
{ printf 'quillory-key-proof-v1\0relay-key\0c-0123456789\0'; echo "$id_pub" | xxd -r -p; } > message.bin
openssl dgst -sha256 -mac HMAC -macopt "hexkey:$(xxd -p -c 64 shared.bin)" -binary message.bin > mac.bin
echo "server_key $srv_pub"
echo "identity_public $id_pub"
echo "mac $(basenc --base64url mac.bin | tr -d '=')"
