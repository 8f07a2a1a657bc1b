"""The options of a residual network's shape that the settings of training and the loop name
(known without PyTorch; :mod:`.resnet` builds them)."""
from __future__ import annotations

__all__ = ["POLICY_HEADS", "DEFAULT_POLICY_HEAD", "DEFAULT_GLOBAL_POOL", "every_other_block", "pooling_blocks"]

# "dense": 1x1 conv to 2 channels, then a dense layer to the 400 logits; "conv": 1x1 convs with a
# pooled bias, one logit a cell (see resnet).
POLICY_HEADS = ("dense", "conv")
DEFAULT_POLICY_HEAD = "dense"
# Whether every other residual block of a network trained afresh pools the whole board.
DEFAULT_GLOBAL_POOL = False


def every_other_block(blocks: int) -> tuple[int, ...]:
    """The pooling blocks of a tower where every other block pools: the second, the fourth, ...
    (the only one of a tower of one)."""
    return tuple(range(1, blocks, 2)) or (0,)


def pooling_blocks(blocks: int, global_pool: bool) -> tuple[int, ...]:
    """The indices of the pooling blocks of a network trained afresh with ``global_pool``."""
    return every_other_block(blocks) if global_pool else ()
