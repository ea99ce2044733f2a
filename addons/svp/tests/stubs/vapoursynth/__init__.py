"""Stand-in for VapourSynth's Python module, which Debian does not package: present so the
availability check can find it. Nothing calls into it."""
