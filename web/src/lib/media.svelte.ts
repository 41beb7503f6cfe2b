// Screen widths the shared components adapt to.
import { MediaQuery } from 'svelte/reactivity';

// Below this width a table's rows are stacked cards (.dt-stack in app.css uses the same
// width): a phone shows every column of a row instead of scrolling it sideways.
export const CARD_BREAKPOINT_PX = 640;

export const narrow = new MediaQuery(`max-width: ${CARD_BREAKPOINT_PX - 0.02}px`);
