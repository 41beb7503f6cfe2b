// Keyboard focus for anything that covers the page (dialogs, the file editor): focus
// moves in when it opens, Tab and Shift+Tab stay inside, and focus goes back to where it
// was when it closes. Layers stack: a confirmation over the editor holds focus until it
// closes, then the editor has it again.

const FOCUSABLE =
  'a[href], button:not([disabled]), input:not([disabled]), select:not([disabled]), textarea:not([disabled]), iframe, [tabindex]:not([tabindex="-1"])';

export interface TrapOptions {
  // The element to focus first; the layer itself when none is named.
  initial?: (layer: HTMLElement) => HTMLElement | null;
}

const layers: HTMLElement[] = [];

function focusables(layer: HTMLElement): HTMLElement[] {
  return [...layer.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) => e.offsetParent !== null || e === document.activeElement
  );
}

function onKeydown(e: KeyboardEvent) {
  const layer = layers[layers.length - 1];
  if (!layer || e.key !== 'Tab') return;
  const items = focusables(layer);
  if (items.length === 0) {
    e.preventDefault();
    layer.focus();
    return;
  }
  const first = items[0];
  const last = items[items.length - 1];
  const active = document.activeElement;
  const inside = active instanceof Node && layer.contains(active);
  if (e.shiftKey && (active === first || !inside)) {
    e.preventDefault();
    last.focus();
  } else if (!e.shiftKey && (active === last || !inside)) {
    e.preventDefault();
    first.focus();
  }
}

// trapFocus is a Svelte action for the element that covers the page while it exists.
export function trapFocus(node: HTMLElement, opts: TrapOptions = {}) {
  const previous = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  if (layers.length === 0) document.addEventListener('keydown', onKeydown);
  layers.push(node);
  // After the layer's content has rendered.
  queueMicrotask(() => (opts.initial?.(node) ?? node).focus());
  return {
    destroy() {
      const i = layers.lastIndexOf(node);
      if (i >= 0) layers.splice(i, 1);
      if (layers.length === 0) document.removeEventListener('keydown', onKeydown);
      if (previous?.isConnected) previous.focus();
    }
  };
}

// Whether node is the layer on top: Escape closes that one only.
export function isTopLayer(node: HTMLElement | undefined): boolean {
  return node !== undefined && layers[layers.length - 1] === node;
}
