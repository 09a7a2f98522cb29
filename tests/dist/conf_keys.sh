#!/bin/sh
# Every configuration key (and keyword value) the daemon's config readers
# compare against must be documented in the configuration manual page and
# shown in the sample file.
#   conf_keys.sh SOURCE_DIR MANUAL_PAGE SAMPLE
# The readers are the units that open or parse the configuration file; their key
# words are the lower-case identifier literals they hold (the unit-name
# literal of each file aside).
set -eu
src=$1
page=$2
sample=$3
# The state process parses its keys in a unit of their own, which the
# opener passes the path to.
readers=$(grep -l 'CONFIG_FILE\|state_read_config_file(const' "$src"/state/*.cpp "$src"/packet/*.cpp "$src"/core/*.cpp || true)
[ -n "$readers" ] || { echo "no configuration reader found under $src"; exit 1; }
words=$(for f in $readers; do
  grep -v 'kiv_unit' "$f" | grep -o '"[a-z][a-z0-9_]\{2,\}"' | tr -d '"'
done | sort -u)
[ -n "$words" ] || { echo "no key found in: $readers"; exit 1; }
missing=0
for w in $words; do
  # In the page a key stands as a word, possibly behind a font request.
  if ! grep -Eq "(^|[^a-z0-9_])$w([^a-z0-9_]|\$)" "$page"; then
    echo "not in $(basename "$page"): $w"
    missing=1
  fi
  if ! grep -Eq "(^|[^a-z0-9_])$w([^a-z0-9_]|\$)" "$sample"; then
    echo "not in $(basename "$sample"): $w"
    missing=1
  fi
done
[ $missing -eq 0 ] && echo "documented:" $words
exit $missing
