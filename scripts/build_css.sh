#!/usr/bin/env bash
# Builds the console's style sheets (src/web/static/css: vendor.css, app.css and their source maps) from
# src/web/scss with the npm packages bootstrap and sass, pinned below. With --check it builds them aside and
# fails when they differ from the committed files. The work directory (default build/css) keeps the npm
# packages between runs.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-write}
work=${CSS_WORK_DIR:-build/css}
mkdir -p "$work"
work=$(cd "$work" && pwd)

if [ ! -f "$work/node_modules/bootstrap/package.json" ] || [ ! -f "$work/node_modules/sass/package.json" ]; then
  npm install --no-save --no-package-lock --no-audit --no-fund --loglevel=error --prefix "$work" \
    bootstrap@5.2.3 sass@1.77.8 >&2
fi

# The same layout as the tree (scss/ beside static/css/), so the maps name the sources the same way.
rm -rf "$work/scss" "$work/static"
mkdir -p "$work/static/css" "$work/scss"
cp src/web/scss/*.scss "$work/scss/"
(
  cd "$work"
  for sheet in vendor app; do
    node node_modules/sass/sass.js --style=compressed --load-path=node_modules --quiet-deps --no-error-css \
      "scss/$sheet.scss" "static/css/$sheet.css"
  done
)

files=(vendor.css vendor.css.map app.css app.css.map)
if [ "$mode" = --check ]; then
  status=0
  for f in "${files[@]}"; do
    if ! cmp -s "$work/static/css/$f" "src/web/static/css/$f"; then
      echo "src/web/static/css/$f differs from a fresh build of src/web/scss (run scripts/build_css.sh)" >&2
      status=1
    fi
  done
  exit $status
fi
for f in "${files[@]}"; do
  cp "$work/static/css/$f" "src/web/static/css/$f"
done
