#!/usr/bin/env bash
# The main job: builds the product, lays out a machine root, installs the build into it and runs
# a real on-demand scan through the requester, DemandScan.dll, ScanTasks.exe and ScanCore.dll.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    cat <<EOF
usage: tools/run.sh [--action=report|rename|delete|quarantine] [<host folder>...]

Builds the product, makes a machine root (WINLAYER_ROOT, default build/machine), installs the
build with its signature file and trust store, and scans:
  - without a folder: a demo tree written into the root (C:\\Demo) carrying the test patterns,
    with the detections quarantined (renamed when QuarManager.dll is not installed);
  - with folders: those folders of this host, through the root's Z: drive, reporting only
    unless --action is given.
Exit code: 0 nothing found, 1 detections, 2 no scan (no task started, cancelled, library
missing), other values a failed build or install.
EOF
}

action=""
folders=()
for arg in "$@"; do
    case $arg in
    -h | --help) usage; exit 0 ;;
    --action=*) action=${arg#--action=} ;;
    -*) usage >&2; exit 2 ;;
    *) folders+=("$arg") ;;
    esac
done
case ${action:-report} in
report | rename | delete | quarantine) ;;
*) usage >&2; exit 2 ;;
esac

root=${WINLAYER_ROOT:-$top/build/machine}
case $root in /*) ;; *) root=$(pwd)/$root ;; esac
export WINLAYER_ROOT=$root
build=$top/build
log=$build/run.log
mkdir -p "$build"
: >"$log"

phase() { printf '%-10s %s\n' "$1" "$2"; }
quiet() { # runs a step with its output in the log; on failure shows the log's end
    if ! "$@" >>"$log" 2>&1; then
        echo "failed: $*" >&2
        tail -n 30 "$log" >&2
        echo "full log: $log" >&2
        exit 3
    fi
}

phase packages "checking the Debian packages"
quiet "$top/tools/deps.sh"
phase build "building into $build (log: $log)"
quiet "$top/tools/build.sh" "$build"
phase root "machine root $root"
quiet "$build/tools/winroot" create
phase install "installing the product"
quiet "$build/tools/winroot" install "$build/bin"
install_dir='C:\Program Files\Qimra Software\Qimra Shield Basic\'
install_host="$root/drives/c/Program Files/Qimra Software/Qimra Shield Basic"
quiet "$build/tools/scandemo" sigfile "$install_host/klt.sig"
phase signature "klt.sig written into $install_dir"

items=()
if [ ${#folders[@]} -eq 0 ]; then
    demo=$root/drives/c/Demo
    rm -rf "$demo"
    quiet "$build/tools/scandemo" tree "$demo"
    items=('C:\Demo')
    if [ -z "$action" ]; then
        if [ -f "$install_host/QuarManager.dll" ]; then action=quarantine; else action=rename; fi
    fi
    phase demo "demo tree C:\\Demo ($demo), action $action"
else
    for f in "${folders[@]}"; do
        host=$(cd "$f" && pwd) || { echo "no such folder: $f" >&2; exit 2; }
        items+=("Z:${host//\//\\}")
    done
    action=${action:-report}
    phase scan "${#items[@]} folder(s) of this host, action $action"
fi

echo
set +e
"$build/tools/scanrequest" --action="$action" "${items[@]}"
rc=$?
set -e
echo
echo "machine root:  $root"
echo "quarantine:    kept by the quarantine manager QuarManager.dll of $install_dir"
echo "logs:          $root/drives/c/Windows/Temp/QmLogSys (build log: $log)"
echo "next:          bash tools/run.sh <folder>   scan a folder of this host (report only)"
echo "               bash tools/test.sh           the tests"
exit $rc
