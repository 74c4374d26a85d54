// The page-wide count of open modal dialogs: while it is above 0 the native video surface stays
// out of the way ("occlude native").

class OpenDialogs {
  count = $state(0);
  open(): () => void {
    this.count++;
    let closed = false;
    return () => {
      if (closed) return;
      closed = true;
      this.count--;
    };
  }
}

export const openDialogs = new OpenDialogs();
