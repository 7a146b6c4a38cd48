#!/bin/sh
# Makes the certificates the fake shop serves: a test CA, a server certificate
# for every shop host signed by it, a certificate it signed for a host that is
# not the shop's, and a second CA that signed nothing of ours.
set -eu
out="$1"
mkdir -p "$out"
cd "$out"
[ -f server.pem ] && [ -f wrong-ca.pem ] && [ -f other-host.pem ] && exit 0
cat > server.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:passport.jd.com,DNS:qr.m.jd.com,DNS:order.jd.com,DNS:item.jd.com,DNS:list.jd.com,DNS:c0.3.cn,DNS:api.m.jd.com,DNS:cart.jd.com,DNS:trade.jd.com
EXT
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Trovix Test CA" \
  -keyout ca.key -out ca.pem 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Unrelated Test CA" \
  -keyout wrong-ca.key -out wrong-ca.pem 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=shop.test" -keyout server.key -out server.csr 2>/dev/null
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile server.ext -out server.pem 2>/dev/null
cat > other-host.ext <<'EXT'
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=DNS:other.example
EXT
openssl req -newkey rsa:2048 -nodes -subj "/CN=other.example" -keyout other-host.key -out other-host.csr 2>/dev/null
openssl x509 -req -in other-host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 \
  -extfile other-host.ext -out other-host.pem 2>/dev/null
