#!/bin/bash
# Slurm, one task per line of list.txt (an input file):
#   mkdir -p logs && sbatch --array=1-$(wc -l < list.txt) convert.sh
#SBATCH --job-name=dravel-to-lumrix
#SBATCH --output=logs/%A_%a.log
input=$(sed -n "${SLURM_ARRAY_TASK_ID}p" list.txt)
varnex run -A input="$input" -A output="$(basename "$input" .root)-lumrix.root" \
    dravel-to-lumrix.jsonnet ||
    { echo "failed: task $SLURM_ARRAY_TASK_ID: $input" >&2; exit 1; }
