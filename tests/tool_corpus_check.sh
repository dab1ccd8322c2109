#!/usr/bin/env bash
# The tool-corpus check tells a failure from a collection's own text: over
# the kept inputs (one holds texts that read like failure lines) it passes
# with the real blorbinfo, and it fails a blorbinfo that prints a failure
# line it does not list, or one that hides a listed failure.
#   tests/tool_corpus_check.sh BLORBINFO PROJECT_SOURCE_DIR
set -u
tool=$(realpath "$1")
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
mkdir "$work/in"
cp "$src/fuzz/crashers/"*.blb "$work/in/"
if ! bash "$src/fuzz/run_tool_corpus.sh" "$tool" "$work/in" >"$work/log" 2>&1; then
    echo "the real tool fails the check:"; cat "$work/log"; status=1
fi
# A tool that adds a failure line of its own to every text run, status 0.
cat >"$work/adds-a-line" <<WRAP
#!/usr/bin/env bash
"$tool" "\$@"; s=\$?
case " \$* " in *" --json "*) ;; *) echo "Cannot do what was asked: no reason";; esac
exit \$s
WRAP
# A tool that leaves out the failure lines a text run prints.
cat >"$work/hides-lines" <<WRAP
#!/usr/bin/env bash
case " \$* " in *" --json "*) exec "$tool" "\$@";; esac
"$tool" "\$@" >"$work/hidden"; s=\$?
grep -v -E '^(Cannot |Unable to open file)' "$work/hidden"
exit \$s
WRAP
chmod +x "$work/adds-a-line" "$work/hides-lines"
for fake in adds-a-line hides-lines; do
    if bash "$src/fuzz/run_tool_corpus.sh" "$work/$fake" "$work/in" >"$work/log" 2>&1; then
        echo "the check passes a tool that $fake:"; cat "$work/log"; status=1
    elif ! grep -q "^FAIL " "$work/log"; then
        echo "the check failed $fake without a FAIL line:"; cat "$work/log"; status=1
    fi
done
exit $status
