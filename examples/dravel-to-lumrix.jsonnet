// One event of any Dravel file into a viewer-format file, with the run
// information and a copy of the event tree: one job file for many inputs.
//
//   varnex run -A input=dravel.root -A output=lumrix.root examples/dravel-to-lumrix.jsonnet
//
// Optional: --tla-code entry=N, the entry of the event tree to copy, and
// --tla-code event=N, its event number, under which the run numbers are
// looked up (both 0 by default).
function(input, output, entry=0, event=0)
  {
    plugins: ['VarnexHost', 'VarnexRoot'],
    components: [
      { type: 'AnodePlane' },
      {
        type: 'DravelSource',
        data: {
          filename: input,
          entry: entry,
          in_branch_thresholds: ['channelThreshold'],
          time_scale: 4,
        },
      },
      {
        type: 'LumrixSink',
        data: {
          output_filename: output,
          frames: ['orig'],
          summaries: ['orig'],
          cmmtree: [['bad', 'T_bad']],
          input_filename: input,
          shunt: ['Event/Sim'],
          runinfo: { eventNo: event, Dravel: 1 },
        },
      },
    ],
    edges: [
      { tail: 'DravelSource', head: 'LumrixSink' },
    ],
  }
