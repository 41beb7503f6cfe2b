// The panel serves index.html for every client route: render in the browser only.
import { goto } from '$app/navigation';
import { env } from '$env/dynamic/public';
import { client } from '$lib/api';
import { endReason, loginPath } from '$lib/sessionEnd';
import { session, startSession } from '$lib/session.svelte';

export const ssr = false;
export const prerender = false;
export const trailingSlash = 'never';

// Set before any load runs, so a page's first request already ends the visit on
// /login when the session is gone.
client.configure({
  onUnauthenticated: (code) => {
    // The frame sends a visit without a session to the sign-in page too: both say why.
    session.ended = endReason(code);
    session.user = null;
    void goto(loginPath(session.ended));
  }
});

// The session check starts here without being waited for: a page's load (its
// first API request) runs at the same time, and the frame shows "Loading…" until
// the check has answered. The build ships _app/env.js (an empty public
// environment); reading it keeps that module part of the client.
export const load = () => {
  void startSession();
  return { publicEnv: env };
};
