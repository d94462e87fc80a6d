// Holds a host subscription for an effect's life.
import type { Unsubscribe } from "../bridge";

// The returned clean-up releases the subscription, also when the host
// answers only after the effect has ended.
export function holdSubscription(subscribed: Promise<Unsubscribe>): () => void {
  let release: Unsubscribe | null = null;
  let gone = false;
  subscribed.then(
    (unsubscribe) => {
      if (gone) unsubscribe();
      else release = unsubscribe;
    },
    () => {},
  );
  return () => {
    gone = true;
    if (release) release();
  };
}
