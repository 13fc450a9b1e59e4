#!/usr/bin/env bash
# The desktop entry and the AppStream metainfo pass their validators.
#   desktop_metadata.sh DESKTOP_FILE METAINFO_FILE
set -euo pipefail
desktop-file-validate "$1"
# Infos are fine; warnings and errors fail.
appstreamcli validate --no-net --explain "$2"
