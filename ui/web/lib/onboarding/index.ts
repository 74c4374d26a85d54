// The page's one onboarding wizard: the root opens it at start-up, Settings opens it on request.

import { pageOnboardingDeps } from './deps';
import { OnboardingState } from './state.svelte';

export const onboarding = new OnboardingState(pageOnboardingDeps());
