# SPDX-License-Identifier: MIT
"""A folder of GIFs converted to PNG on a Dask cluster of worker processes, as
python/README.md describes, against the tool's own PNG files."""
import os
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import dorvex

dask_bag = pytest.importorskip("dask.bag")
distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")
Image = pytest.importorskip("PIL.Image")

CORPUS = pathlib.Path(__file__).resolve().parents[2] / "tests" / "data" / "corpus"
TOOL = os.environ.get("DORVEX_TOOL")
NAMES = [
    "giflib_porsche.gif",
    "giflib_fire.gif",
    "giflib_treescap-interlaced.gif",
    "pillow_dispose_bgnd_transparency.gif",
    "wuffs_bricks-gray.gif",
    "peterdn_animated_transparent_loop.gif",
]


def gif_to_png(path, out_dir):
    """Runs on a worker: the GIF's first image as a palette PNG in out_dir."""
    from PIL import Image as PILImage

    indices, palette = dorvex.read(path)
    image = PILImage.fromarray(indices, "P")
    image.putpalette(palette.tobytes())
    out = os.path.join(out_dir, os.path.basename(path)[:-4] + ".png")
    image.save(out)
    return out, os.getpid()


# The workers are other processes, which cannot import this test module: its
# functions travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.mark.skipif(TOOL is None, reason="DORVEX_TOOL names the dorvex tool")
@pytest.mark.filterwarnings("ignore::DeprecationWarning")  # tornado, inside distributed
def test_folder_to_png_on_a_local_cluster(tmp_path):
    folder = tmp_path / "in"
    folder.mkdir()
    for name in NAMES:
        shutil.copy(CORPUS / name, folder / name)
    out = tmp_path / "out"
    out.mkdir()
    cluster = distributed.LocalCluster(n_workers=3, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    try:
        with distributed.Client(cluster) as client:
            paths = sorted(str(p) for p in folder.glob("*.gif"))
            bag = dask_bag.from_sequence(paths, npartitions=len(paths))
            results = bag.map(gif_to_png, str(out)).compute(scheduler=client)
    finally:
        cluster.close()
    assert len(results) == len(NAMES)
    assert len({pid for _, pid in results}) > 1  # the work was shared out
    assert os.getpid() not in {pid for _, pid in results}
    for png, _ in results:
        gif = folder / (pathlib.Path(png).stem + ".gif")
        expected = tmp_path / "tool.png"
        subprocess.run([TOOL, "decode", "-q", str(gif), "-o", str(expected)], check=True)
        with Image.open(png) as ours, Image.open(expected) as theirs:
            assert ours.mode == theirs.mode == "P"
            assert np.array_equal(np.array(ours), np.array(theirs)), png
            rgb = np.array(ours.convert("RGB"))
            assert np.array_equal(rgb, np.array(theirs.convert("RGB"))), png
