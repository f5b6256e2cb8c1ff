#!/usr/bin/env bash
# Installs the Debian packages the build needs, when any is missing.
set -euo pipefail
PACKAGES=(build-essential cmake ninja-build ccache pkg-config
          libgtest-dev libgmock-dev libbenchmark-dev
          libsqlite3-dev libssl-dev libxml2-dev libxml2-utils libzip-dev zlib1g-dev libclamav-dev
          clang libclang-rt-14-dev
          llvm-14 lld-14 icoutils libcurl4-openssl-dev tinyproxy libpng-dev
          python3-aiosmtpd snmptrapd libsnmp-dev xxd liblnk-dev liblnk-utils ngircd libgmime-3.0-dev
          libcairo2-dev libpango1.0-dev libx11-dev libxext-dev libxtst-dev fonts-dejavu-core xvfb
          openssl libpcap-dev)
# llvm-14: llvm-rc compiles the resource scripts; lld-14: the resource tests link a PE of them;
# icoutils: the image tests and the white-label policy tests read icons back with icotool;
# libcurl4-openssl-dev: WinInet is built over libcurl; tinyproxy: the HTTP tests' proxy;
# libpng-dev: PNG entries of icons; python3-aiosmtpd, snmptrapd: the alert tests' SMTP server
# and trap receiver; libsnmp-dev: net-snmp under kltsnmp.dll (the alert library's SNMP traps);
# xxd: the quarantine signature file tests check the enciphered file's hex digits with it;
# liblnk-dev: the shell reads shortcut (.lnk) files with liblnk; liblnk-utils: the shortcut
# tests check saved files with lnkinfo;
# ngircd: the IRC plug-in's peer tests relay a session to a real IRC server on loopback;
# libcairo2-dev, libpango1.0-dev, fonts-dejavu-core: the desktop layer draws and measures text
# with Cairo and Pango over DejaVu; libx11-dev, libxext-dev (SHAPE), libxtst-dev (XTest): its X
# backend; xvfb: the X server of the desktop tests; libgmime-3.0-dev: the mail API stand-in
# reads and writes the internet messages of its folder-backed store with GMime.
# openssl: the build makes its signing key and the detached signatures (.p7s) of the files the
# setup helper checks before starting or loading them.
# libpcap-dev: the shared-file monitor's filter harness replays the committed SMB captures with
# libpcap (making them again, network/sharewatch/tests/captures/make_captures.sh, also needs
# samba, smbclient and tcpdump; the tests do not).
missing=()
for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get update -q
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi
