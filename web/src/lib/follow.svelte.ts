// The shared poller as a page uses it: while active() holds, follow what opts reads (see
// follow in poller.ts); it stops when active() no longer holds or the page is left.
import { untrack } from 'svelte';
import { follow, type FollowOptions } from './poller';

export function followWhile<T>(active: () => boolean, opts: FollowOptions<T>): void {
  $effect(() => {
    if (!active()) return;
    // What the follower reads later is no dependency of this effect: each answer would
    // otherwise start it again from its first pause.
    return untrack(() => follow(opts));
  });
}
