#!/bin/sh
# Copies the web files into a program folder: only the files the folder does
# not have yet, so that the database, the backups and pages the user has
# edited are never overwritten.
# Usage: copy-web-files.sh WEB_DIR PROGRAM_FOLDER
set -eu
if [ $# -ne 2 ] || [ ! -d "$1" ]; then
  echo "usage: $0 WEB_DIR PROGRAM_FOLDER" >&2
  exit 2
fi
mkdir -p "$2"
folder=$(cd "$2" && pwd)
cd "$1"
find . -type f | while IFS= read -r f; do
  if [ ! -e "$folder/$f" ] && [ ! -L "$folder/$f" ]; then
    mkdir -p "$folder/$(dirname "$f")"
    cp "$f" "$folder/$f"
  fi
done
