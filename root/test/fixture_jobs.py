"""Jobs that make small input files for the tests that run the runner."""


def small_dravel(output, seed):
    """A frame of every channel and 200 ticks into a Dravel file, made as
    road-1-dravel.json makes its file (summaries, a "bad" mask, 4 ticks a bin)."""
    return ('{"plugins": ["VarnexHost", "VarnexRoot"], "components": [{"type": "AnodePlane"},'
            ' {"type": "SyntheticFrameSource", "data": {"ident": %d, "seed": %d, "ticks": 200,'
            ' "tags": ["orig"], "summaries": true, "masks": {"bad": {"10": [[100, 150]]}}}},'
            ' {"type": "DravelFrameSink", "data": {"output_filename": "%s", "frames": ["orig"],'
            ' "summaries": ["orig"], "cmmtree": ["bad"], "nsamples": 200, "nrebin": 4}}],'
            ' "edges": [{"tail": "SyntheticFrameSource", "head": "DravelFrameSink"}]}'
            % (seed, seed, output))
