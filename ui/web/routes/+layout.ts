// The page renders in the client only; the build writes one prerendered shell for it.
export const ssr = false;
export const prerender = true;
