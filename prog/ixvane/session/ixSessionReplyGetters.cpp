// Getters of the values that the last login replies left in the session.
#include "ixvane/session/ixSession.h"
#include "ixvane/session/ixSessionResults.h"

bool IxSession::isTwoStepPending()
{
  IxMutexLock l(sessionLock);
  return !twoStepRequestId.empty() && !twoStepUserId.empty();
}

bool IxSession::hasMrvPass()
{
  IxMutexLock l(sessionLock);
  return mrvPass;
}

bool IxSession::hasKhr()
{
  IxMutexLock l(sessionLock);
  return khr;
}

bool IxSession::hasTwoStepEmail()
{
  IxMutexLock l(sessionLock);
  return twoStepEmail;
}

int32_t IxSession::getEshopError()
{
  IxMutexLock l(sessionLock);
  return eshopError;
}

IIxvane2String *IxSession::getEshopMessage() { return new IxSessionString(field(&IxSession::eshopMessage)); }

void IxSession::getEshopMessage(std::string &out) { out = field(&IxSession::eshopMessage); }

void IxSession::getDistr(std::string &out) { out = field(&IxSession::distr); }

bool IxSession::hasPsnPlus()
{
  IxMutexLock l(sessionLock);
  return psnPlus;
}

int32_t IxSession::getFcm()
{
  IxMutexLock l(sessionLock);
  return fcm;
}

void IxSession::getLoginMessage(std::string &out) { out = field(&IxSession::loginMessage); }

void IxSession::getLastErrorText(std::string &out) { out = field(&IxSession::lastErrorText); }

void IxSession::getFcmLogin(std::string &out)
{
  IxMutexLock l(sessionLock);
  if (fcm >= 0)
    out = loginName;
}
