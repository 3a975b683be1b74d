#!/usr/bin/env bash
# Checks the hosted CI's workflows (.github/workflows/), which cannot run
# here: against GitHub's workflow schema (the copy check-jsonschema ships)
# and for their security (zizmor, with .github/zizmor.yml), both offline,
# both from tools/requirements.txt (tools/setup-debian.sh installs them).
# usage: tools/check-workflows.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
python_dir=.toolchain/python
PYTHONPATH="$python_dir" python3 -m check_jsonschema --builtin-schema vendor.github-workflows \
  .github/workflows/*.yml
"$python_dir/bin/zizmor" --offline --no-progress --config .github/zizmor.yml .github/workflows
