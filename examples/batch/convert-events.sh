#!/bin/bash
# Slurm, one task per line of events.txt (an input file, an entry, its event number):
#   mkdir -p logs && sbatch --array=1-$(wc -l < events.txt) convert-events.sh
#SBATCH --job-name=dravel-events-to-lumrix
#SBATCH --output=logs/%A_%a.log
read -r input entry event <<< "$(sed -n "${SLURM_ARRAY_TASK_ID}p" events.txt)"
varnex run -A input="$input" --tla-code entry="$entry" --tla-code event="$event" \
    -A output="$(basename "$input" .root)-$entry-lumrix.root" dravel-to-lumrix.jsonnet ||
    { echo "failed: task $SLURM_ARRAY_TASK_ID: $input entry $entry" >&2; exit 1; }
