# SSH credential tool: a throw-away host key stands in for the node's own, in a private mount
# namespace bound over /etc/ssh, so the machine's SSH files are never read or changed.
step "SSH credential tool: an identity token made with a throw-away host key and verified"
sec_prog=$(command -v wardel_ossh_gencreds || true)
sec=$PWD/security
sec_u16() { od -An -tu2 -j"$2" -N2 "$1" | tr -d ' '; }
sec_user() { tail -c +34 "$1" | head -c "$(sec_u16 "$1" 31)"; }
sec_in_ns() {
  unshare -m sh -c 'mount --make-rprivate / && mount --bind "$1" /etc/ssh && shift && exec "$@"' \
    sh "$sec/ssh" "$@"
}
sec_check() {
  if openssl dgst -sha1 -binary "$1" |
    openssl pkeyutl -verify -pubin -inkey "$sec/host.pub.pem" -pkeyopt digest:sha1 \
      -sigfile "$sec/sig.bin" >/dev/null 2>&1; then
    echo verified
  else
    echo refused
  fi
}
if [ -z "$sec_prog" ]; then
  skip "wardel_ossh_gencreds is not installed"
elif [ "$(id -u)" -ne 0 ] || ! unshare -m true 2>/dev/null; then
  skip "needs root and a private mount namespace to stand in for /etc/ssh"
else
  mkdir -p "$sec/ssh"
  ssh-keygen -q -t rsa -b 2048 -m PEM -N '' -C demo-host -f "$sec/ssh/ssh_host_rsa_key"
  echo "demo-node $(cat "$sec/ssh/ssh_host_rsa_key.pub")" > "$sec/ssh/ssh_known_hosts"
  ls -l "$sec_prog" "$sec/ssh/ssh_host_rsa_key"
  if ! sec_in_ns "$sec_prog" -k demo-wrapped-key > "$sec/token.txt"; then
    skip "the credential program could not run in a private namespace here"
  else
    echo "token ($(wc -c < "$sec/token.txt") characters of base64): $(cut -c1-64 "$sec/token.txt")..."
    base64 -d "$sec/token.txt" > "$sec/token.bin"
    sec_S=$(sec_u16 "$sec/token.bin" 9)
    sec_Z=$(sec_u16 "$sec/token.bin" "$sec_S")
    echo "magic $(head -c 8 "$sec/token.bin"), user $(sec_user "$sec/token.bin"), signed part $sec_S bytes, signature $sec_Z bytes"
    head -c "$sec_S" "$sec/token.bin" > "$sec/signed.bin"
    tail -c +$((sec_S + 3)) "$sec/token.bin" | head -c "$sec_Z" > "$sec/sig.bin"
    ssh-keygen -e -m PKCS8 -f "$sec/ssh/ssh_host_rsa_key.pub" > "$sec/host.pub.pem"
    echo "signature checked with the host's public key: $(sec_check "$sec/signed.bin")"
    printf 'X' | dd of="$sec/signed.bin" bs=1 seek=40 conv=notrunc status=none
    echo "the same token with one byte changed: $(sec_check "$sec/signed.bin")"
    # Run by an ordinary user, the set-user-id program still reads the root-only key.
    if sec_nobody=$(sec_in_ns setpriv --reuid=65534 --regid=65534 --clear-groups "$sec_prog" 2>/dev/null); then
      echo "$sec_nobody" | base64 -d > "$sec/nobody.bin"
      echo "run as user nobody: a token for $(sec_user "$sec/nobody.bin")"
    else
      echo "run as user nobody: not possible here (not installed set-user-id, or not reachable)"
    fi
  fi
fi
