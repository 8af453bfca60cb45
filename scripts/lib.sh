# Shell functions shared by the scripts in this folder; source it, do not run it.

# install_missing PACKAGE...
# Installs the Debian packages among PACKAGE... that are not installed yet,
# through sudo when not root; without root and sudo, names them and the
# command to run as root, and fails. Does nothing (and needs no network) when
# all are there.
install_missing() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$p")
    done
    ((${#missing[@]})) || return 0
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        if ! command -v sudo >/dev/null; then
            echo "Missing Debian packages: ${missing[*]}" >&2
            echo "This needs root, and there is no sudo. Install them as root, then run this again:" >&2
            echo "    su -c 'apt-get update && apt-get install -y --no-install-recommends ${missing[*]}'" >&2
            return 1
        fi
        sudo=(sudo)
    fi
    echo "Installing: ${missing[*]}"
    "${sudo[@]}" apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -q --no-install-recommends "${missing[@]}"
}
