#!/usr/bin/env bash
# Test-signs the Windows kernel image and the policy service and gathers what a test machine
# needs into build/windows/package/: olmardc.sys and olmardc-svc.exe, each with an embedded
# SHA-256 Authenticode signature, olmardc.inf, olmardc.wprp, docs/rules.example.json, and
# olmardc-test.cer, the throwaway self-signed certificate that signed them (made once, kept in
# build/windows/testsign/). For machines in
# test-signing mode only (bcdedit /set testsigning on); import the certificate into the
# machine's Root and TrustedPublisher stores before installing. Needs openssl and
# osslsigncode; build the image first (cmake --workflow --preset windows).
set -euo pipefail
cd "$(dirname "$0")/.."

image=build/windows/olmardc.sys
program=build/windows/tools/olmardc-svc/olmardc-svc.exe
keys=build/windows/testsign
package=build/windows/package
for tool in openssl osslsigncode; do
    command -v "$tool" >/dev/null || { echo "$tool is not installed (apt-get install $tool)"; exit 1; }
done
for built in "$image" "$program"; do
    [ -f "$built" ] || { echo "$built is missing: run cmake --workflow --preset windows"; exit 1; }
done

mkdir -p "$keys" "$package"
if [ ! -f "$keys/key.pem" ]; then
    openssl req -x509 -newkey rsa:3072 -nodes -sha256 -days 365 \
        -subj "/CN=olmar device control test signing" \
        -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
        -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>/dev/null
fi
openssl x509 -in "$keys/cert.pem" -outform DER -out "$package/olmardc-test.cer"

for built in "$image" "$program"; do
    signed="$package/$(basename "$built")"
    rm -f "$signed"
    osslsigncode sign -certs "$keys/cert.pem" -key "$keys/key.pem" -h sha256 \
        -n "olmar device control" -in "$built" -out "$signed" >/dev/null
    osslsigncode verify -in "$signed" -CAfile "$keys/cert.pem" >/dev/null
done
cp windows/olmardc.inf windows/olmardc.wprp docs/rules.example.json "$package/"
echo "test-signed package in $package:"
ls -1 "$package"
