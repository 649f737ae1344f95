// The video thread of a direct session.
